-- wrk script: every request creates a swap without a deposit address (no signing service needed).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"amount":1,"source_network":"ETHEREUM_MAINNET","source_asset":"ETH",' ..
           '"destination_network":"ORVO_MAINNET","destination_asset":"ORVO",' ..
           '"destination_address":"0x00000000000000000000000000000000000000d1",' ..
           '"use_deposit_address":false}'
