// "My swaps": the swaps created in this browser.
import {byName, networks} from './catalogue.js';
import {fill, h} from './dom.js';
import * as fmt from './format.js';
import {statusLabel} from './status.js';
import * as store from './store.js';

export async function renderSwaps(main) {
  document.documentElement.dataset.view = 'swaps';
  let list = [];
  try {
    list = await networks();
  } catch {
    list = [];
  }
  const name = (n) => byName(list, n)?.display_name || n;
  const draw = () => {
    const swaps = store.all();
    fill(main, h('h1', {tabindex: '-1'}, 'My swaps'),
      h('p', {class: 'muted'}, 'Swaps created in this browser. They are kept on this device only.'),
      swaps.length
        ? h('ul', {class: 'swap-list', id: 'my-swaps'}, swaps.map((s) => h('li', {class: 'card'},
            h('a', {href: `/swap/${encodeURIComponent(s.id)}`, 'data-link': true},
              `${s.amount_text || s.amount} ${s.source_asset} · ${name(s.source_network)} → ${name(s.destination_network)}`),
            h('p', {class: 'muted'}, statusLabel(s.status), s.created_at ? ` · created ${fmt.time(s.created_at)}` : ''),
            h('button', {type: 'button', class: 'link', 'aria-label': `Forget swap ${s.id}`,
                         onclick: () => { store.remove(s.id); draw(); main.querySelector('h1').focus(); }}, 'Forget'))))
        : h('p', {}, 'No swaps yet. ', h('a', {href: '/', 'data-link': true}, 'Start one'), '.'));
  };
  draw();
}
