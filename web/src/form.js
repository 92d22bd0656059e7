// The swap form: networks and tokens from the catalogue, a live quote while the amount is typed,
// address checks for the chosen networks, and the swap request.
import {createSwap, getQuote} from './api.js';
import {checkAddress, familyOf, sameFamily} from './address.js';
import {byName, isPaused, networks, tokenBlock, tokensOf} from './catalogue.js';
import {announce, fill, h} from './dom.js';
import {describeError} from './errors.js';
import * as fmt from './format.js';
import * as store from './store.js';

const QUOTE_DELAY_MS = 350;

function errorBox(err) {
  const {message, detail} = describeError(err);
  return [h('p', {}, message), detail ? h('p', {class: 'detail'}, 'Details: ', detail) : null];
}

function networkOptions(list, selected) {
  const group = (label, items) => items.length ? h('optgroup', {label}, items.map((n) => h(
      'option', {value: n.internal_name, disabled: isPaused(n), selected: n.internal_name === selected},
      n.display_name || n.internal_name, isPaused(n) ? ` (${n.status || 'paused'})` : ''))) : null;
  return [group('Networks', list.filter((n) => !n.is_testnet)),
          group('Test networks', list.filter((n) => n.is_testnet))];
}

function tokenOptions(net, side, selected) {
  return tokensOf(net).map((t) => {
    const block = tokenBlock(t, side);
    return h('option', {value: t.asset, disabled: !!block, selected: t.asset === selected},
             t.name && t.name !== t.asset ? `${t.asset} · ${t.name}` : t.asset,
             block ? ` (${block})` : '');
  });
}

const usable = (n) => n && !isPaused(n);
const firstToken = (net, side) => (tokensOf(net).find((t) => !tokenBlock(t, side)) || {}).asset || '';

function pickDefaults(list, params) {
  let src = byName(list, params.get('from'));
  if (!usable(src)) src = list.find((n) => usable(n) && n.is_featured) || list.find(usable) || null;
  let dst = byName(list, params.get('to'));
  if (!usable(dst) || dst === src) {
    const others = list.filter((n) => usable(n) && n !== src);
    dst = others.find((n) => n.is_featured && !!n.is_testnet === !!src?.is_testnet) ||
          others.find((n) => !!n.is_testnet === !!src?.is_testnet) || others[0] || null;
  }
  return {src, dst};
}

export async function renderForm(main) {
  fill(main, h('h1', {tabindex: '-1'}, 'Bridge tokens'), h('p', {class: 'muted'}, 'Loading the networks…'));
  let list;
  try {
    list = await networks();
  } catch (e) {
    fill(main, h('h1', {tabindex: '-1'}, 'Bridge tokens'),
         h('div', {class: 'error', role: 'alert'}, errorBox(e)),
         h('button', {type: 'button', onclick: () => renderForm(main)}, 'Try again'));
    return;
  }
  if (!list.length) {
    fill(main, h('h1', {tabindex: '-1'}, 'Bridge tokens'),
         h('p', {class: 'notice'}, 'This bridge has no networks configured yet.'));
    return;
  }

  const params = new URLSearchParams(location.search);
  const defaults = pickDefaults(list, params);
  const state = {src: defaults.src, dst: defaults.dst};

  const srcNet = h('select', {id: 'src-net', name: 'source_network'});
  const srcTok = h('select', {id: 'src-token', name: 'source_asset'});
  const dstNet = h('select', {id: 'dst-net', name: 'destination_network'});
  const dstTok = h('select', {id: 'dst-token', name: 'destination_asset'});
  const amount = h('input', {id: 'amount', name: 'amount', inputmode: 'decimal', autocomplete: 'off',
                             placeholder: '0.0', 'aria-describedby': 'amount-error', required: true});
  const dest = h('input', {id: 'dest-addr', name: 'destination_address', autocomplete: 'off',
                           spellcheck: 'false', autocapitalize: 'off', required: true,
                           'aria-describedby': 'dest-hint dest-error'});
  const sender = h('input', {id: 'sender', name: 'sender', autocomplete: 'off', spellcheck: 'false',
                             autocapitalize: 'off', 'aria-describedby': 'sender-hint sender-error'});
  const amountError = h('p', {id: 'amount-error', class: 'field-error'});
  const destHint = h('p', {id: 'dest-hint', class: 'hint'});
  const destError = h('p', {id: 'dest-error', class: 'field-error'});
  const senderHint = h('p', {id: 'sender-hint', class: 'hint'});
  const senderError = h('p', {id: 'sender-error', class: 'field-error'});
  const quoteBox = h('div', {class: 'quote', id: 'quote', 'aria-live': 'polite'});
  const formError = h('div', {class: 'error', id: 'form-error', role: 'alert', hidden: true});
  const submit = h('button', {type: 'submit', class: 'primary', id: 'create'}, 'Create swap');
  const flip = h('button', {type: 'button', class: 'flip', id: 'flip'}, '⇅ Reverse direction');

  const label = (id, text) => h('label', {for: id}, text);
  const form = h('form', {novalidate: true, class: 'card', 'aria-labelledby': 'form-title'},
    h('fieldset', {},
      h('legend', {}, 'From'),
      h('div', {class: 'row'}, h('div', {}, label('src-net', 'Network'), srcNet),
                               h('div', {}, label('src-token', 'Token'), srcTok)),
      label('amount', 'Amount to send'), amount, amountError),
    flip,
    h('fieldset', {},
      h('legend', {}, 'To'),
      h('div', {class: 'row'}, h('div', {}, label('dst-net', 'Network'), dstNet),
                               h('div', {}, label('dst-token', 'Token'), dstTok)),
      label('dest-addr', 'Destination address'), dest, destHint, destError),
    label('sender', 'Refund address on the source network'), sender, senderHint, senderError,
    h('h2', {id: 'quote-title'}, 'Quote'), quoteBox,
    formError, submit);
  fill(main, h('h1', {id: 'form-title', tabindex: '-1'}, 'Bridge tokens'), form);

  function refreshSelects() {
    fill(srcNet, networkOptions(list, state.src?.internal_name));
    fill(dstNet, networkOptions(list, state.dst?.internal_name));
    const keepSrc = srcTok.value, keepDst = dstTok.value;
    fill(srcTok, tokenOptions(state.src, 'source', keepSrc));
    fill(dstTok, tokenOptions(state.dst, 'destination', keepDst));
    if (!srcTok.value || srcTok.selectedOptions[0]?.disabled) srcTok.value = firstToken(state.src, 'source');
    if (!dstTok.value || dstTok.selectedOptions[0]?.disabled) {
      // Prefer the same asset on the other side.
      const same = tokensOf(state.dst).find((t) => t.asset === srcTok.value && !tokenBlock(t, 'destination'));
      dstTok.value = same ? same.asset : firstToken(state.dst, 'destination');
    }
    const fam = familyOf(state.dst);
    destHint.textContent = `Where you receive the tokens on ${state.dst?.display_name || 'the destination network'}: ${fam.describe}.`;
    senderHint.textContent = refundOptional()
        ? 'If the bridge cannot pay out, your deposit is sent back here. Leave it empty to use the destination address.'
        : `Required: the two networks use different addresses. Your deposit is sent back here if the bridge cannot pay out (${familyOf(state.src).describe}).`;
  }
  const refundOptional = () => sameFamily(state.src, state.dst);

  // ---- quote ----
  let quoteTimer = 0;
  let quoteAbort = null;
  let quoteSeq = 0;
  function scheduleQuote(now = false) {
    clearTimeout(quoteTimer);
    if (quoteAbort) quoteAbort.abort();
    const q = currentQuoteInput();
    if (!q) {
      fill(quoteBox, h('p', {class: 'muted'}, 'Enter an amount to see what you receive.'));
      quoteBox.dataset.state = 'idle';
      return;
    }
    quoteBox.dataset.state = 'loading';
    quoteTimer = setTimeout(() => runQuote(q), now ? 0 : QUOTE_DELAY_MS);
  }
  function currentQuoteInput() {
    const v = fmt.parseAmount(amount.value);
    if (!v || !state.src || !state.dst || !srcTok.value || !dstTok.value) return null;
    return {source_network: state.src.internal_name, source_token: srcTok.value,
            destination_network: state.dst.internal_name, destination_token: dstTok.value,
            amount: String(v)};
  }
  async function runQuote(q) {
    const seq = ++quoteSeq;
    quoteAbort = new AbortController();
    fill(quoteBox, h('p', {class: 'muted'}, 'Getting a quote…'));
    try {
      const quote = await getQuote(q, quoteAbort.signal);
      if (seq !== quoteSeq) return;
      const asset = q.destination_token;
      const row = (k, v, id) => [h('dt', {}, k), h('dd', {id}, v)];
      fill(quoteBox, h('dl', {},
        row('You receive', fmt.amount(quote.receive_amount, asset), 'q-receive'),
        row('Minimum received', fmt.amount(quote.min_receive_amount, asset), 'q-min'),
        row('Service fee', fmt.amount(quote.service_fee, asset), 'q-service-fee'),
        row('Network fee', fmt.amount(quote.blockchain_fee, asset), 'q-network-fee'),
        row('Total fee', fmt.amount(quote.total_fee, asset), 'q-total-fee'),
        row('Slippage', fmt.percent(quote.slippage), 'q-slippage'),
        row('Estimated time', fmt.duration(quote.avg_completion_time), 'q-time')));
      quoteBox.dataset.state = 'ready';
    } catch (e) {
      if (e && e.name === 'AbortError') return;
      if (seq !== quoteSeq) return;
      fill(quoteBox, h('div', {class: 'error', role: 'alert', id: 'quote-error'}, errorBox(e)));
      quoteBox.dataset.state = 'error';
    }
  }

  // ---- checks ----
  function checkAmount() {
    const ok = amount.value.trim() === '' || fmt.parseAmount(amount.value) !== null;
    amountError.textContent = ok ? '' : 'Enter a number greater than zero, like 0.5.';
    amount.setAttribute('aria-invalid', ok ? 'false' : 'true');
    return ok && amount.value.trim() !== '';
  }
  function checkField(input, errEl, net, what, optional) {
    const v = input.value.trim();
    const msg = optional && !v ? '' : checkAddress(v, net, what);
    errEl.textContent = msg;
    input.setAttribute('aria-invalid', msg ? 'true' : 'false');
    return !msg;
  }
  const checkDest = () => checkField(dest, destError, state.dst, 'The destination address', false);
  const checkSender = () => checkField(sender, senderError, state.src, 'The refund address', refundOptional());

  // ---- events ----
  srcNet.addEventListener('change', () => {
    state.src = byName(list, srcNet.value);
    srcTok.value = '';
    refreshSelects();
    if (sender.value) checkSender();
    scheduleQuote(true);
  });
  dstNet.addEventListener('change', () => {
    state.dst = byName(list, dstNet.value);
    dstTok.value = '';
    refreshSelects();
    if (dest.value) checkDest();
    scheduleQuote(true);
  });
  srcTok.addEventListener('change', () => scheduleQuote(true));
  dstTok.addEventListener('change', () => scheduleQuote(true));
  amount.addEventListener('input', () => {
    if (amountError.textContent) checkAmount();
    scheduleQuote();
  });
  // A field is checked when it is left, except towards the submit button: the submit checks
  // everything, and a message appearing under the pointer would move the button away mid-click.
  const onLeave = (input, checkFn) => input.addEventListener('blur', (ev) => {
    if (ev.relatedTarget !== submit && input.value) checkFn();
  });
  onLeave(amount, checkAmount);
  onLeave(dest, checkDest);
  onLeave(sender, checkSender);
  dest.addEventListener('input', () => destError.textContent && checkDest());
  sender.addEventListener('input', () => senderError.textContent && checkSender());
  flip.addEventListener('click', () => {
    const [a, b] = [state.dst, state.src];
    const [ta, tb] = [dstTok.value, srcTok.value];
    state.src = a;
    state.dst = b;
    refreshSelects();
    srcTok.value = tokenBlock(tokensOf(a).find((t) => t.asset === ta), 'source') ? firstToken(a, 'source') : ta;
    dstTok.value = tokenBlock(tokensOf(b).find((t) => t.asset === tb), 'destination') ? firstToken(b, 'destination') : tb;
    announce(`Now from ${a?.display_name} to ${b?.display_name}`);
    scheduleQuote(true);
  });

  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    formError.hidden = true;
    const checks = [[checkAmount(), amount], [checkDest(), dest], [checkSender(), sender]];
    let problem = '';
    if (!state.src || !state.dst) problem = 'Choose a source and a destination network.';
    else if (state.src === state.dst) problem = 'Choose two different networks.';
    else if (!srcTok.value || !dstTok.value) problem = 'Choose a token on both networks.';
    const bad = checks.find(([ok]) => !ok);
    if (bad) {
      if (!amount.value.trim()) amountError.textContent = 'Enter the amount to send.';
      bad[1].focus();
      return;
    }
    if (problem) {
      fill(formError, h('p', {}, problem));
      formError.hidden = false;
      return;
    }
    const value = fmt.parseAmount(amount.value);
    const req = {
      amount: value,
      source_network: state.src.internal_name,
      source_asset: srcTok.value,
      destination_network: state.dst.internal_name,
      destination_asset: dstTok.value,
      destination_address: dest.value.trim(),
      use_deposit_address: true,
      app_name: 'web',
    };
    if (sender.value.trim()) req.sender = sender.value.trim();
    submit.disabled = true;
    submit.textContent = 'Creating the swap…';
    try {
      const swap = await createSwap(req);
      store.save({
        id: swap.id, created_at: Date.now(), amount: value, amount_text: amount.value.trim(),
        source_network: req.source_network, source_asset: req.source_asset,
        destination_network: req.destination_network, destination_asset: req.destination_asset,
        destination_address: req.destination_address, sender: req.sender || '',
        deposit_address: swap.deposit_address || '', receive_amount: swap.receive_amount,
        status: swap.status, seen: {[swap.status]: Date.now()},
      });
      clearTimeout(quoteTimer);
      if (quoteAbort) quoteAbort.abort();
      window.dispatchEvent(new CustomEvent('bridge:navigate', {detail: `/swap/${encodeURIComponent(swap.id)}`}));
    } catch (e) {
      fill(formError, errorBox(e));
      formError.hidden = false;
      submit.disabled = false;
      submit.textContent = 'Create swap';
    }
  });

  refreshSelects();
  scheduleQuote(true);
  performance.mark('form-usable');
  document.documentElement.dataset.view = 'form';
}
