// Drives the web front in headless chromium (puppeteer-core with the installed browser; nothing
// is downloaded) against a running service: the whole swap from the form to "completed", an API
// error in words, the address check before any request, an unknown swap, a phone's viewport,
// keyboard order and labels. Any request of the page to another origin fails the run.
//
// Environment: FRONT_URL (the service), SOURCE_RPC and DEST_RPC (the two local EVM nodes),
// CHROMIUM (the browser), SHOTS_DIR (screenshots, one per state), WEB_STATIC_DIR (the built
// tree, for its size), BRAND_ASSETS=1 when the service has a logo.svg and icon.svg of its own.
// Prints the measured numbers; exits non-zero on the first failure.
import {randomBytes} from 'node:crypto';
import {mkdtempSync, readdirSync, readFileSync, rmSync, statSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {gzipSync} from 'node:zlib';

import puppeteer from 'puppeteer-core';

const env = (k) => {
  const v = process.env[k];
  if (!v) throw new Error(`${k} is not set`);
  return v;
};
const FRONT = env('FRONT_URL').replace(/\/+$/, '');
const SOURCE_RPC = env('SOURCE_RPC');
const DEST_RPC = env('DEST_RPC');
const SHOTS = env('SHOTS_DIR');
const origin = new URL(FRONT).origin;

function check(cond, what) {
  if (!cond) throw new Error(`check failed: ${what}`);
}

async function rpc(url, method, params = []) {
  const res = await fetch(url, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                body: JSON.stringify({jsonrpc: '2.0', id: 1, method, params})});
  const body = await res.json();
  if (body.error) throw new Error(`${method}: ${JSON.stringify(body.error)}`);
  return body.result;
}
const freshAddress = () => '0x' + randomBytes(20).toString('hex');
const WEI_PER_COIN = 10n ** 18n;

// The built tree's size, raw and gzip-compressed (each file on its own, level 9).
function treeSize(dir) {
  let raw = 0, gz = 0;
  for (const f of readdirSync(dir)) {
    const p = join(dir, f);
    if (!statSync(p).isFile()) continue;
    const b = readFileSync(p);
    raw += b.length;
    gz += gzipSync(b, {level: 9}).length;
  }
  return {raw, gz};
}

const offsite = [];
const pageErrors = [];
let posts = 0;

// Counts the page's requests and stops any to another origin. `catalogue`, when given, rewrites
// the service's network list before the page sees it; `answers` maps API paths to the JSON
// bodies the page gets instead of the service's.
async function watch(page, catalogue, answers = {}) {
  await page.setRequestInterception(true);
  page.on('request', async (r) => {
    const u = r.url();
    if (u.startsWith('data:') || u.startsWith('blob:')) return r.continue();
    if (new URL(u).origin !== origin) {
      offsite.push(u);
      return r.abort('blockedbyclient');
    }
    if (r.method() === 'POST') posts++;
    const canned = answers[new URL(u).pathname];
    if (canned) return r.respond({status: 200, contentType: 'application/json', body: JSON.stringify(canned)});
    if (catalogue && new URL(u).pathname === '/v1/bridge/networks') {
      const real = await (await fetch(u)).json();
      return r.respond({status: 200, contentType: 'application/json',
                        body: JSON.stringify({data: catalogue(real.data)})});
    }
    return r.continue();
  });
  page.on('pageerror', (e) => pageErrors.push(String(e && e.message || e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) pageErrors.push(m.text());
  });
}

const shot = async (page, name) => page.screenshot({path: join(SHOTS, `${name}.png`), fullPage: true});
const text = (page, sel) => page.$eval(sel, (el) => el.textContent.trim());

const userDataDir = mkdtempSync(join(tmpdir(), 'bridge-browser-'));
const args = ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
              '--disable-background-networking', '--disable-component-update', '--disable-sync',
              '--disable-default-apps', '--disable-extensions', '--metrics-recording-only',
              '--no-default-browser-check', '--disable-breakpad'];
if (process.getuid?.() === 0) args.push('--no-sandbox');  // chromium refuses root otherwise
const browser = await puppeteer.launch({executablePath: env('CHROMIUM'), headless: true, args,
                                        userDataDir, protocolTimeout: 60000});
let page;
let failed = false;
try {
  page = await browser.newPage();
  await watch(page);
  await page.setViewport({width: 1000, height: 900});
  page.setDefaultTimeout(30000);

  // ---- first load: time to a usable quote form ----
  await page.goto(FRONT + '/', {waitUntil: 'load'});
  await page.waitForSelector('html[data-view="form"] #src-net option');
  const usableMs = await page.evaluate(() => performance.getEntriesByName('form-usable')[0].startTime);
  const loadParts = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const cat = performance.getEntriesByType('resource').find((e) => e.name.endsWith('/v1/bridge/networks'));
    return {dom: nav.domContentLoadedEventEnd, catalogue: cat ? cat.responseEnd - cat.startTime : -1};
  });
  const brandName = await text(page, '#brand-name');
  check(brandName === 'Orvo Bridge', `brand name from /envs.js, got "${brandName}"`);
  check((await page.title()) === 'Orvo Bridge', 'page title from the brand');
  if (process.env.BRAND_ASSETS === '1') {
    // The operator's logo and icon replace the built-in mark once they load.
    await page.waitForFunction(() => {
      const img = document.getElementById('brand-logo');
      return img.getAttribute('src') === '/logo.svg' && img.complete && img.naturalWidth > 0 &&
             document.querySelector('link[rel="icon"]').getAttribute('href') === '/icon.svg';
    });
  }

  // Every form control has a label; the keyboard walks the form in reading order.
  const unlabeled = await page.$$eval('main input, main select', (els) =>
      els.filter((e) => !e.labels || e.labels.length === 0).map((e) => e.id));
  check(unlabeled.length === 0, `controls without a label: ${unlabeled}`);
  const order = [];
  await page.focus('#src-net');
  for (let i = 0; i < 9; i++) {
    order.push(await page.evaluate(() => document.activeElement.id));
    await page.keyboard.press('Tab');
  }
  check(order.join(' ') === 'src-net src-token amount flip dst-net dst-token dest-addr sender create',
        `focus order: ${order.join(' ')}`);

  // ---- networks and the live quote ----
  await page.select('#src-net', 'ETHEREUM_SEPOLIA');
  await page.select('#dst-net', 'BASE_SEPOLIA');
  check(await page.$eval('#src-token', (s) => s.value) === 'ETH', 'source token ETH');
  check(await page.$eval('#dst-token', (s) => s.value) === 'ETH', 'destination token ETH');
  await page.type('#amount', '0.05');
  await page.waitForSelector('#quote[data-state="ready"]');
  const receive = await text(page, '#q-receive');
  check(/ETH$/.test(receive), `quote receive amount "${receive}"`);
  for (const id of ['q-min', 'q-service-fee', 'q-total-fee', 'q-slippage', 'q-time']) {
    check((await text(page, `#${id}`)) !== '', `quote figure ${id}`);
  }
  await shot(page, '01-quote');

  // ---- an API error in words: a token without a price ----
  await page.select('#src-token', 'WETH');
  await page.waitForSelector('#quote[data-state="error"] #quote-error');
  const quoteError = await text(page, '#quote-error');
  check(/no price for this token pair/.test(quoteError), `quote error in words: "${quoteError}"`);
  check(/WETH/.test(quoteError), 'the service detail is shown too');
  await shot(page, '02-api-error');
  await page.select('#src-token', 'ETH');
  await page.waitForSelector('#quote[data-state="ready"]');

  // ---- the destination address is checked before any request ----
  const postsBefore = posts;
  await page.type('#dest-addr', '0x1234');
  await page.click('#create');
  await page.waitForSelector('#dest-error:not(:empty)');
  const destError = await text(page, '#dest-error');
  check(/not an address of Base Sepolia/.test(destError), `address check: "${destError}"`);
  const focused = await page.evaluate(() => document.activeElement.id);
  check(focused === 'dest-addr', `focus on the bad field, not "${focused}"`);
  check(posts === postsBefore, 'no swap request with a bad address');
  await shot(page, '03-address-check');

  // ---- create the swap ----
  const to = freshAddress();
  const sender = freshAddress();
  await page.$eval('#dest-addr', (el) => { el.value = ''; });
  await page.type('#dest-addr', to);
  await page.type('#sender', sender);
  await page.click('#create');
  await page.waitForSelector('html[data-view="swap"] #deposit-address');
  const id = decodeURIComponent(new URL(page.url()).pathname.replace(/^\/swap\//, ''));
  check(id.length > 0, `swap page URL ${page.url()}`);
  const deposit = await text(page, '#deposit-address');
  check(/^0x[0-9a-fA-F]{40}$/.test(deposit), `deposit address "${deposit}"`);
  check((await text(page, '#deposit-amount')) === '0.05 ETH', 'the exact amount to send');
  check(await page.$('svg.qr path') !== null, 'QR code of the deposit address');
  check((await text(page, '#swap-status')) === 'Waiting for deposit', 'first status');
  await shot(page, '04-deposit');

  // ---- fund: the payout wallet on the destination, the deposit on the source ----
  const swap = (await (await fetch(`${FRONT}/v1/bridge/swaps/${encodeURIComponent(id)}`)).json()).data;
  await rpc(DEST_RPC, 'evm_setAccountBalance', [swap.release_address, '0x' + WEI_PER_COIN.toString(16)]);
  const [payer] = await rpc(SOURCE_RPC, 'eth_accounts');
  const amountWei = 5n * WEI_PER_COIN / 100n;
  await rpc(SOURCE_RPC, 'eth_sendTransaction',
            [{from: payer, to: deposit, value: '0x' + amountWei.toString(16)}]);

  await page.waitForSelector('#swap-status[data-status="completed"]', {timeout: 120000});
  const done = (await (await fetch(`${FRONT}/v1/bridge/swaps/${encodeURIComponent(id)}`)).json()).data;
  const href = await page.$eval('#tx-payout a', (a) => a.href);
  check(href === `https://sepolia.basescan.org/tx/${done.dest_tx_hash}`, `payout explorer link ${href}`);
  const steps = await page.$$eval('#timeline li', (els) => els.map((e) => e.className));
  check(steps.every((c) => c === 'done'), `every step done: ${steps}`);
  const paid = BigInt(await rpc(DEST_RPC, 'eth_getBalance', [to, 'latest']));
  check(paid > 0n, 'the destination address was paid');
  await shot(page, '05-completed');

  // ---- my swaps ----
  await page.click('nav a[href="/swaps"]');
  await page.waitForSelector('#my-swaps li');
  check((await text(page, '#my-swaps')).includes('Completed'), 'my swaps shows the swap as completed');
  await shot(page, '06-my-swaps');

  // ---- an unknown swap, deep-linked ----
  await page.goto(`${FRONT}/swap/no-such-swap`, {waitUntil: 'load'});
  await page.waitForSelector('html[data-view="swap-missing"] #swap-error');
  check(/There is no swap with this id/.test(await text(page, '#swap-error')), 'unknown swap in words');
  await shot(page, '07-unknown-swap');

  // ---- a phone ----
  const phone = await browser.newPage();
  await watch(phone);
  await phone.setViewport({width: 375, height: 740, isMobile: true, hasTouch: true, deviceScaleFactor: 2});
  await phone.goto(FRONT + '/', {waitUntil: 'load'});
  await phone.waitForSelector('html[data-view="form"] #src-net option');
  await phone.select('#src-net', 'ETHEREUM_SEPOLIA');
  await phone.select('#dst-net', 'BASE_SEPOLIA');
  await phone.type('#amount', '0.05');
  await phone.waitForSelector('#quote[data-state="ready"]');
  const overflow = await phone.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, `no sideways scrolling on a phone (${overflow}px too wide)`);
  await shot(phone, '08-phone-form');
  await phone.goto(`${FRONT}/swap/${encodeURIComponent(id)}`, {waitUntil: 'load'});
  await phone.waitForSelector('#swap-status[data-status="completed"]');
  const overflow2 = await phone.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow2 <= 0, `swap page fits a phone (${overflow2}px too wide)`);
  await shot(phone, '09-phone-swap');

  // ---- paused networks and disabled tokens are shown as such ----
  const states = await browser.newPage();
  await watch(states, (nets) => nets.map((n) => n.internal_name === 'HOLESKY_TESTNET'
      ? {...n, status: 'paused'}
      : n.internal_name === 'ETHEREUM_SEPOLIA'
      ? {...n, currencies: n.currencies.map((c) => c.asset === 'USDC' ? {...c, is_deposit_enabled: false} : c)}
      : n));
  await states.setViewport({width: 1000, height: 900});
  await states.goto(FRONT + '/', {waitUntil: 'load'});
  await states.waitForSelector('html[data-view="form"] #src-net option');
  const paused = await states.$eval('#src-net option[value="HOLESKY_TESTNET"]', (o) => [o.disabled, o.textContent]);
  check(paused[0] && /\(paused\)$/.test(paused[1]), `paused network shown as such: ${paused}`);
  await states.select('#src-net', 'ETHEREUM_SEPOLIA');
  const usdc = await states.$eval('#src-token option[value="USDC"]', (o) => [o.disabled, o.textContent]);
  check(usdc[0] && /\(deposits off\)$/.test(usdc[1]), `token without deposits shown as such: ${usdc}`);
  await states.select('#dst-net', 'ETHEREUM_SEPOLIA');
  check(await states.$eval('#dst-token option[value="USDC"]', (o) => !o.disabled),
        'the same token still pays out');
  await shot(states, '10-catalogue-states');

  // ---- a refund: the swap page follows it, with the refund's link and the cause in words ----
  const refund = await browser.newPage();
  const refundHash = '0x' + 'ab'.repeat(32);
  const refundSwap = {id: 'swap_refund', source_network: 'ETHEREUM_SEPOLIA', destination_network: 'BASE_SEPOLIA',
                      deposit_address: 'w###' + freshAddress(), receive_amount: 0.05};
  const answers = {'/v1/bridge/swaps/swap_refund': {data: {...refundSwap, status: 'refunding',
      last_error: 'broadcast: send: insufficient funds for gas * price + value'}}};
  await watch(refund, null, answers);
  await refund.setViewport({width: 1000, height: 900});
  await refund.goto(`${FRONT}/swap/swap_refund`, {waitUntil: 'load'});
  await refund.waitForSelector('#swap-status[data-status="refunding"]');
  check(/sending your deposit back/.test(await text(refund, '#last-error')), 'last_error in plain words');
  check((await refund.$$eval('#timeline li', (els) => els.map((e) => e.textContent))).some((t) => t.startsWith('Refunding')),
        'the timeline turns to the refund');
  await shot(refund, '11-refunding');
  answers['/v1/bridge/swaps/swap_refund'] = {data: {...refundSwap, status: 'refunded', refund_tx_hash: refundHash}};
  await refund.waitForSelector('#swap-status[data-status="refunded"]', {timeout: 60000});
  const refundHref = await refund.$eval('#tx-refund a', (a) => a.href);
  check(refundHref === `https://sepolia.etherscan.io/tx/${refundHash}`, `refund explorer link ${refundHref}`);
  check(await refund.$('#last-error') === null, 'a cleared last_error disappears');
  await shot(refund, '12-refunded');

  check(offsite.length === 0, `requests to other origins: ${offsite.join(', ')}`);
  check(pageErrors.length === 0, `page errors: ${pageErrors.join('; ')}`);

  const size = treeSize(env('WEB_STATIC_DIR'));
  console.log(`front: quote form usable ${usableMs.toFixed(0)} ms after navigation start ` +
              `(DOMContentLoaded at ${loadParts.dom.toFixed(0)} ms, catalogue fetched in ` +
              `${loadParts.catalogue.toFixed(0)} ms)`);
  console.log(`front: built tree ${size.raw} bytes, ${size.gz} bytes gzip-compressed`);
  console.log(`front: screenshots in ${SHOTS}`);
} catch (e) {
  failed = true;
  console.log(`FAILED: ${e && e.stack || e}`);
  if (offsite.length) console.log(`requests to other origins: ${offsite.join(', ')}`);
  if (pageErrors.length) console.log(`page errors: ${pageErrors.join('; ')}`);
  if (page) await shot(page, '99-failure').catch(() => {});
} finally {
  await browser.close();
  rmSync(userDataDir, {recursive: true, force: true});
}
process.exit(failed ? 1 : 0);
