// The swap page (/swap/<id>): the deposit instructions while the bridge waits for the deposit,
// the status timeline, links to the transactions, and automatic refresh until the swap ends.
import {getSwap} from './api.js';
import {byName, networks} from './catalogue.js';
import {announce, copyButton, fill, h} from './dom.js';
import {describeError, describeLastError} from './errors.js';
import {addressUrl, txUrl} from './explorer.js';
import * as fmt from './format.js';
import {qrSvg} from './qr.js';
import {isTerminal, nextDelay, statusLabel, timeline} from './status.js';
import * as store from './store.js';

const depositAddressOf = (s) => {
  const d = (s && s.deposit_address) || '';
  const at = d.indexOf('###');
  return at >= 0 ? d.slice(at + 3) : d;
};

function link(url, text, label) {
  return url ? h('a', {href: url, target: '_blank', rel: 'noopener noreferrer', 'aria-label': label}, text)
             : h('code', {}, text);
}

function txRow(title, net, hash, id) {
  if (!hash) return null;
  const url = txUrl(net, hash);
  return [h('dt', {}, title),
          h('dd', {id}, link(url, fmt.shortHash(hash), `${title}: ${hash}, opens the explorer`),
            url ? null : h('span', {class: 'sr-only'}, hash))];
}

function depositPanel(swap, local, src) {
  const address = depositAddressOf(swap);
  if (!address) return null;
  const asset = local?.source_asset || src?.native_currency || '';
  const amountText = local ? `${local.amount_text || local.amount} ${asset}`.trim() : '';
  const netName = src?.display_name || swap.source_network;
  return h('section', {class: 'card deposit', 'aria-labelledby': 'deposit-title'},
    h('h2', {id: 'deposit-title'}, 'Send your deposit'),
    amountText
      ? h('p', {}, 'Send exactly ', h('strong', {id: 'deposit-amount'}, amountText), ` on ${netName} to this address:`)
      : h('p', {}, `Send the amount you chose, on ${netName}, to this address:`),
    h('div', {class: 'address-box'},
      h('code', {id: 'deposit-address', class: 'address'}, address),
      copyButton('Copy address', () => address)),
    amountText ? h('div', {class: 'address-box'}, copyButton('Copy amount', () => String(local.amount_text || local.amount))) : null,
    h('div', {class: 'qr-wrap'}, qrSvg(address, `QR code of the deposit address ${address}`)),
    h('p', {class: 'hint'}, `Send only ${asset || 'the chosen token'} on ${netName}. `,
      'This page updates by itself once the deposit arrives.'));
}

// Renders the page of swap `id` into `main`; returns a function that stops its refreshing.
export function renderSwap(main, id) {
  let stopped = false;
  let timer = 0;
  let abort = null;
  let delay = 1000;
  let lastStatus = '';
  let lastSig = '';
  let list = [];

  fill(main, h('h1', {tabindex: '-1'}, 'Swap'), h('p', {class: 'muted'}, 'Loading the swap…'));
  document.documentElement.dataset.view = 'swap';

  const status = h('p', {class: 'muted refresh', id: 'refresh'});

  function draw(swap) {
    const local = store.find(id);
    const src = byName(list, swap.source_network);
    const dst = byName(list, swap.destination_network);
    const seen = (local && local.seen) || {};
    const steps = timeline(swap.status);
    const srcName = src?.display_name || swap.source_network || '';
    const dstName = dst?.display_name || swap.destination_network || '';
    const recvAsset = local?.destination_asset || dst?.native_currency || '';
    const destAddress = local?.destination_address || '';

    const lastError = swap.last_error
      ? h('div', {class: 'notice warn', id: 'last-error', role: 'status'},
          h('p', {}, describeLastError(swap.last_error, swap.status)),
          h('details', {}, h('summary', {}, 'What the bridge reported'), h('p', {class: 'detail'}, swap.last_error)))
      : null;

    // A redraw keeps the keyboard focus on the control that had it.
    const active = document.activeElement;
    const focusKey = active && main.contains(active) ? active.dataset.key || '' : '';
    fill(main,
      h('h1', {tabindex: '-1'}, `Swap ${srcName} → ${dstName}`),
      h('p', {class: 'status-line'}, 'Status: ',
        h('strong', {id: 'swap-status', dataset: {status: swap.status}}, statusLabel(swap.status))),
      swap.status === 'user_deposit_pending' ? depositPanel(swap, local, src) : null,
      lastError,
      h('section', {class: 'card', 'aria-labelledby': 'timeline-title'},
        h('h2', {id: 'timeline-title'}, 'Progress'),
        h('ol', {class: 'timeline', id: 'timeline'}, steps.map((s) => h('li', {
            class: s.state, 'aria-current': s.state === 'current' ? 'step' : null},
          h('span', {class: 'dot', 'aria-hidden': 'true'}),
          h('span', {class: 'step'}, s.label,
            h('span', {class: 'sr-only'}, s.state === 'done' ? ' (done)' : s.state === 'current' ? ' (now)' : ' (to come)')),
          seen[s.status] ? h('time', {datetime: new Date(seen[s.status]).toISOString()}, fmt.time(seen[s.status])) : null)))),
      h('section', {class: 'card', 'aria-labelledby': 'details-title'},
        h('h2', {id: 'details-title'}, 'Details'),
        h('dl', {class: 'details'},
          h('dt', {}, 'Swap id'), h('dd', {}, h('code', {id: 'swap-id'}, swap.id)),
          local ? [h('dt', {}, 'You send'), h('dd', {}, `${local.amount_text || local.amount} ${local.source_asset} on ${srcName}`)] : null,
          swap.receive_amount ? [h('dt', {}, 'You receive'), h('dd', {id: 'receive'}, `${fmt.amount(swap.receive_amount, recvAsset)} on ${dstName}`)] : null,
          destAddress ? [h('dt', {}, 'Destination address'), h('dd', {}, link(addressUrl(dst, destAddress), destAddress, `Destination address ${destAddress}, opens the explorer`))] : null,
          local?.created_at ? [h('dt', {}, 'Created'), h('dd', {}, fmt.time(local.created_at))] : null,
          txRow('Deposit transaction', src, swap.source_tx_hash, 'tx-source'),
          txRow('Payout transaction', dst, swap.dest_tx_hash, 'tx-payout'),
          txRow('Refund transaction', src, swap.refund_tx_hash, 'tx-refund')),
        h('div', {class: 'address-box'}, h('span', {class: 'muted'}, 'Link to this page'),
          copyButton('Copy link', () => location.href))),
      status);
    if (focusKey) {
      const again = [...main.querySelectorAll('[data-key]')].find((el) => el.dataset.key === focusKey);
      if (again) again.focus();
    }
  }

  async function poll() {
    if (stopped) return;
    abort = new AbortController();
    let changed = false;
    let failed = false;
    try {
      const swap = await getSwap(id, abort.signal);
      if (stopped) return;
      changed = swap.status !== lastStatus;
      if (changed) {
        const seen = {...(store.find(id)?.seen || {})};
        if (!seen[swap.status]) seen[swap.status] = Date.now();
        store.update(id, {status: swap.status, seen});
        if (lastStatus) announce(`Swap status: ${statusLabel(swap.status)}`);
        lastStatus = swap.status;
      }
      const sig = JSON.stringify(swap);
      if (sig !== lastSig) draw(swap);
      lastSig = sig;
      if (isTerminal(swap.status)) {
        status.textContent = `Finished. Last checked ${fmt.time(Date.now())}.`;
        document.documentElement.dataset.swapDone = swap.status;
        return;
      }
      status.textContent = `Refreshes automatically. Last checked ${fmt.time(Date.now())}.`;
    } catch (e) {
      if (stopped || (e && e.name === 'AbortError')) return;
      if (e.status === 404 && !lastStatus) {
        fill(main, h('h1', {tabindex: '-1'}, 'Swap not found'),
          h('div', {class: 'error', role: 'alert', id: 'swap-error'}, h('p', {}, describeError(e).message),
            h('p', {class: 'detail'}, 'Check the link, or find your swaps under ', h('a', {href: '/swaps', 'data-link': true}, 'My swaps'), '.')),
          h('p', {}, h('a', {href: '/', 'data-link': true, class: 'button'}, 'Start a new swap')));
        document.documentElement.dataset.view = 'swap-missing';
        return;
      }
      failed = true;
      const {message} = describeError(e);
      if (!lastStatus) {
        fill(main, h('h1', {tabindex: '-1'}, 'Swap'), h('div', {class: 'error', role: 'alert'}, h('p', {}, message)), status);
      }
      status.textContent = `${message} Trying again shortly.`;
    }
    delay = nextDelay(delay, {changed, failed});
    timer = setTimeout(poll, delay);
  }

  // Back to a visible tab: look now rather than at the end of a long wait.
  const onVisible = () => {
    if (document.visibilityState === 'visible' && !stopped && timer && !isTerminal(lastStatus)) {
      clearTimeout(timer);
      delay = 1000;
      poll();
    }
  };
  document.addEventListener('visibilitychange', onVisible);

  networks().then((l) => { list = l; }, () => { list = []; }).finally(poll);

  return () => {
    stopped = true;
    clearTimeout(timer);
    if (abort) abort.abort();
    document.removeEventListener('visibilitychange', onVisible);
  };
}
