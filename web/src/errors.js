// Every error answer of the API in words a user understands. The service's own detail text is
// kept beside the sentence for the curious and for support.

const byCode = {
  network: 'The bridge service could not be reached. Check your connection and try again.',
  bad_answer: 'The bridge service sent an answer this page cannot read. Try again in a moment.',
  missing_params: 'Some required details are missing. Fill in every field of the form.',
  bad_amount: 'The amount must be a number greater than zero.',
  price_unknown: 'There is no price for this token pair right now, so the bridge cannot quote it.',
  quote_failed: 'The bridge cannot quote this swap.',
  mpc_unavailable:
      'The bridge cannot create deposit addresses right now (its signing service is not set up).',
  createSwap_keygen_failed:
      'The signing service could not create a deposit address. Try again in a moment.',
  createSwap_unsupported_chain: 'The bridge cannot create deposit addresses on this source network.',
  createSwap_release_keygen_failed:
      'The payout wallet of the destination network is not available. Try again in a moment.',
  createSwap_release_unsupported_chain: 'The bridge cannot pay out on this destination network.',
  store_failed: 'The bridge could not save or read the swap. Try again in a moment.',
  not_found: 'There is no swap with this id.',
  missing_id: 'A swap id is needed.',
  bad_request: 'The bridge could not read the request.',
  invalid_network: 'The network name is not valid.',
  unknown_network: 'The bridge does not serve this network.',
  unsupported_source_asset: 'This token cannot be sent from the chosen source network.',
  unsupported_destination_asset: 'This token cannot be received on the chosen destination network.',
  bad_address: 'An address is not valid for its network.',
  field_too_long: 'One of the fields is too long.',
  busy: 'The bridge is busy. Try again in a moment.',
  unauthorized: 'This action is not allowed.',
  unsupported_network: 'The bridge does not support this network for this action.',
  upstream_failed: 'A network the bridge relies on did not answer. Try again in a moment.',
  backend_unavailable: 'A part of the bridge is not available right now. Try again later.',
};

// {status, code, detail} → {message, detail}: `message` is a full sentence.
export function describeError({status = 0, code = '', detail = ''} = {}) {
  let message = byCode[code];
  if (!message) {
    if (status === 429) message = 'Too many requests. Wait a moment and try again.';
    else if (status === 413) message = 'The request is too large.';
    else if (status === 404) message = 'The bridge does not know this address.';
    else if (status >= 500) message = `The bridge had a problem (error ${status}). Try again in a moment.`;
    else if (status > 0) message = `The bridge refused the request (error ${status}).`;
    else message = 'Something went wrong. Try again.';
  }
  return {message, detail: detail || ''};
}

// A swap's "last_error" in plain words: known causes get a sentence; the service's text stays
// available beside it.
const lastErrorHints = [
  [/insufficient funds/i,
   'The bridge\'s payout wallet cannot pay the network fee yet. It keeps trying; if it cannot, your deposit is refunded.'],
  [/^Refund attempt failed/i, 'A refund attempt failed. The bridge tries again.'],
  [/nonce/i, 'The payout transaction clashed with an earlier one. An operator may need to look at it.'],
  [/timeout|deadline|timed out/i, 'A network or the signing service was slow to answer. The bridge tries again.'],
  [/sign/i, 'Signing the payout did not work yet. The bridge tries again.'],
  [/broadcast|rpc|connection/i, 'Sending the payout to the network did not work yet. The bridge tries again.'],
];

export function describeLastError(text, status = '') {
  if (!text) return '';
  if (status === 'refunding' && !/^Refund attempt failed/i.test(text)) {
    return 'The payout could not be made, so the bridge is sending your deposit back to the refund address.';
  }
  for (const [re, words] of lastErrorHints) {
    if (re.test(text)) return words;
  }
  return 'The bridge ran into a problem with this swap and is working on it.';
}
