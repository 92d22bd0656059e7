// The web front: branding from the service's environment script, a small client-side router
// (/, /swap/<id>, /swaps) and the views.
import {fill, h} from './dom.js';
import {renderForm} from './form.js';
import {renderSwap} from './swap.js';
import {renderSwaps} from './swaps.js';

const env = window.ENV || {};
const brand = env.brand || {};
const brandName = brand.Name || 'Bridge';
const brandTitle = brand.Title || brandName;

// Only images from this origin are used: the page never loads anything from another host.
function sameOrigin(url) {
  if (!url || typeof url !== 'string') return '';
  try {
    const u = new URL(url, location.href);
    return u.origin === location.origin ? u.pathname + u.search : '';
  } catch {
    return '';
  }
}

// Uses the brand image at `url` once it is known to load; keeps the built-in mark otherwise.
function brandImage(url, use) {
  const src = sameOrigin(url);
  if (!src) return;
  const probe = new Image();
  probe.onload = () => use(src);
  probe.src = src;
}

function applyBrand() {
  document.getElementById('brand-name').textContent = brandName;
  brandImage(brand.LogoURL, (src) => { document.getElementById('brand-logo').src = src; });
  brandImage(brand.IconURL, (src) => {
    const icon = document.querySelector('link[rel="icon"]');
    if (icon) icon.href = src;
  });
}

const main = document.getElementById('main');
let stop = null;

function route() {
  if (stop) stop();
  stop = null;
  const path = location.pathname;
  const swap = /^\/swap\/([^/]+)\/?$/.exec(path);
  document.querySelectorAll('nav a').forEach((a) => {
    if (a.getAttribute('href') === path) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  });
  let title = brandTitle;
  if (path === '/' || path === '/index.html') {
    renderForm(main);
  } else if (path === '/swaps') {
    title = `My swaps · ${brandTitle}`;
    renderSwaps(main);
  } else if (swap) {
    let id = '';
    try {
      id = decodeURIComponent(swap[1]);
    } catch {
      id = swap[1];
    }
    title = `Swap ${id} · ${brandTitle}`;
    stop = renderSwap(main, id);
  } else {
    title = `Page not found · ${brandTitle}`;
    document.documentElement.dataset.view = 'missing';
    fill(main, h('h1', {tabindex: '-1'}, 'Page not found'),
         h('p', {}, 'There is nothing at this address. ', h('a', {href: '/', 'data-link': true}, 'Start a new swap'), '.'));
  }
  document.title = title;
}

function navigate(to) {
  if (to !== location.pathname + location.search) history.pushState(null, '', to);
  route();
  // Moves focus to the new view's heading for keyboard and screen reader users.
  requestAnimationFrame(() => {
    const h1 = main.querySelector('h1');
    (h1 || main).focus();
  });
}

document.addEventListener('click', (ev) => {
  const a = ev.target.closest && ev.target.closest('a[data-link]');
  if (!a || ev.defaultPrevented || ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey) return;
  ev.preventDefault();
  navigate(a.getAttribute('href'));
});
window.addEventListener('bridge:navigate', (ev) => navigate(ev.detail));
window.addEventListener('popstate', route);

applyBrand();
route();
