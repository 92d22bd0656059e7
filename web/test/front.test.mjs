// The front's pure parts: address families, explorer links, error words, the timeline and the
// polling back-off, amounts as typed.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {checkAddress, sameFamily} from '../src/address.js';
import {isPaused, tokenBlock, tokensOf} from '../src/catalogue.js';
import {apiBase} from '../src/api.js';
import {describeError, describeLastError} from '../src/errors.js';
import {explorerUrl, txUrl} from '../src/explorer.js';
import {duration, parseAmount} from '../src/format.js';
import {nextDelay, timeline} from '../src/status.js';

const evm = {internal_name: 'BASE_SEPOLIA', display_name: 'Base Sepolia', type: 'evm', is_testnet: true};
const btc = {internal_name: 'BITCOIN_MAINNET', display_name: 'Bitcoin', type: 'bitcoin'};
const btcTest = {internal_name: 'BITCOIN_TESTNET', display_name: 'Bitcoin Testnet', type: 'bitcoin', is_testnet: true};
const sol = {internal_name: 'SOLANA_MAINNET', display_name: 'Solana', type: 'solana'};

test('addresses are checked against the network family', () => {
  const cases = [
    [evm, '0x52908400098527886E0F7030069857D2E4169EE7', true],
    [evm, '0x52908400098527886e0f7030069857d2e4169ee', false],   // 39 digits
    [evm, '52908400098527886E0F7030069857D2E4169EE7', false],    // no 0x
    [evm, 'bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq', false],
    [btc, 'bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq', true],
    [btc, '1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2', true],
    [btc, 'tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx', false],  // a test network address
    [btcTest, 'tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx', true],
    [btc, '0x52908400098527886E0F7030069857D2E4169EE7', false],
    [sol, '7EcDhSYGxXyscszYEp35KHN8vvw3svAuLKTzXwCFLtV', true],
    [sol, '0x52908400098527886E0F7030069857D2E4169EE7', false],
    [{type: 'newchain'}, 'anything-without-blanks', true],
    [{type: 'newchain'}, 'has blank', false],
  ];
  for (const [net, addr, ok] of cases) {
    assert.equal(checkAddress(addr, net) === '', ok, `${net.type} ${addr}`);
  }
  assert.match(checkAddress('', evm), /required/);
  assert.match(checkAddress('0x1', evm), /not an address of Base Sepolia: expected 0x followed by 40/);
  assert.equal(sameFamily(evm, {...evm, internal_name: 'ETHEREUM_SEPOLIA'}), true);
  assert.equal(sameFamily(evm, btc), false);
  assert.equal(sameFamily({type: 'x'}, {type: 'x'}), false, 'unknown families never default');
});

test('explorer links fill the template and only make http(s) links', () => {
  const net = {transaction_explorer_template: 'https://sepolia.basescan.org/tx/{hash}'};
  assert.equal(txUrl(net, '0xab'), 'https://sepolia.basescan.org/tx/0xab');
  assert.equal(explorerUrl('https://x.test/tx/{hash}', 'hash', 'a/b?c'), 'https://x.test/tx/a%2Fb%3Fc');
  assert.equal(explorerUrl('javascript:alert({hash})', 'hash', '1'), '');
  assert.equal(explorerUrl('', 'hash', '0xab'), '');
  assert.equal(explorerUrl('https://x.test/tx/', 'hash', '0xab'), '', 'no placeholder, no link');
  assert.equal(txUrl(null, '0xab'), '');
});

test('every error answer reads as a sentence, with the detail kept', () => {
  const e = describeError({status: 503, code: 'price_unknown', detail: 'quote_engine: price unknown: WETH'});
  assert.match(e.message, /no price for this token pair/);
  assert.equal(e.detail, 'quote_engine: price unknown: WETH');
  assert.match(describeError({status: 0, code: 'network'}).message, /could not be reached/);
  assert.match(describeError({status: 502, code: ''}).message, /problem \(error 502\)/);
  assert.match(describeError({status: 418, code: 'teapot'}).message, /refused the request \(error 418\)/);
  assert.match(describeError({status: 429}).message, /Too many requests/);
  assert.match(describeLastError('send: insufficient funds for gas * price + value'), /payout wallet/);
  assert.equal(describeLastError(''), '');
  assert.match(describeLastError('send: insufficient funds', 'refunding'), /sending your deposit back/);
  assert.match(describeLastError('Refund attempt failed (retrying): x', 'refunding'), /refund attempt failed/i);
});

test('the timeline follows the payout or the refund', () => {
  const states = (s) => timeline(s).map((x) => `${x.status}:${x.state}`);
  assert.deepEqual(states('bridge_transfer_pending_signing'), [
    'user_deposit_pending:done', 'bridge_transfer_pending:done',
    'bridge_transfer_pending_signing:current', 'bridge_transfer_pending_broadcasting:todo',
    'completed:todo']);
  assert.deepEqual(states('completed').at(-1), 'completed:done');
  assert.deepEqual(states('refunding'), [
    'user_deposit_pending:done', 'bridge_transfer_pending:done', 'refunding:current', 'refunded:todo']);
  assert.deepEqual(states('refunded').at(-1), 'refunded:done');
  assert.equal(timeline('something_new')[0].state, 'current');
});

test('polling backs off while nothing moves and after failures', () => {
  assert.equal(nextDelay(8000, {changed: true}), 1000);
  let d = 1000;
  for (let i = 0; i < 20; i++) d = nextDelay(d, {});
  assert.equal(d, 15000);
  assert.equal(nextDelay(1000, {failed: true}), 4000);
  assert.equal(nextDelay(50000, {failed: true}), 60000);
});

test('amounts and durations as people write and read them', () => {
  assert.equal(parseAmount('0.05'), 0.05);
  assert.equal(parseAmount('0,5'), 0.5);
  assert.equal(parseAmount('.5'), 0.5);
  for (const bad of ['', '0', '-1', '1e3', 'abc', '1.2.3', 'Infinity']) assert.equal(parseAmount(bad), null, bad);
  assert.equal(duration('00:05:00'), 'about 5 minutes');
  assert.equal(duration('00:00:30'), 'about 30 seconds');
  assert.equal(duration('01:30:00'), 'about 1.5 hours');
  assert.equal(duration('soon'), 'soon');
});

test('the API prefix is a path on this origin', () => {
  assert.equal(apiBase({apiBase: '/v1/bridge'}), '/v1/bridge');
  assert.equal(apiBase({apiBase: '/v1/bridge/'}), '/v1/bridge');
  assert.equal(apiBase({apiBase: 'https://elsewhere.test/v1'}), '/v1/bridge');
  assert.equal(apiBase({apiBase: '//elsewhere.test/v1'}), '/v1/bridge');
  assert.equal(apiBase({}), '/v1/bridge');
});

test('paused networks and disabled tokens are told apart', () => {
  assert.equal(isPaused({status: 'active'}), false);
  assert.equal(isPaused({}), false, 'no status is active');
  assert.equal(isPaused({status: 'paused'}), true);
  const t = {asset: 'USDC', status: 'active', is_deposit_enabled: false, is_withdrawal_enabled: true};
  assert.equal(tokenBlock(t, 'source'), 'deposits off');
  assert.equal(tokenBlock(t, 'destination'), '');
  assert.equal(tokenBlock({...t, is_withdrawal_enabled: false}, 'destination'), 'payouts off');
  assert.equal(tokenBlock({...t, status: 'paused'}, 'destination'), 'paused');
  assert.equal(tokenBlock({...t, status: 'delisted'}, 'destination'), 'disabled');
  assert.deepEqual(tokensOf({native_currency: 'TON', currencies: []}).map((x) => x.asset), ['TON'],
                   'a network without tokens offers its native currency');
});
