// A small element builder: h('p', {class: 'x', onclick: fn}, 'text', child). Texts are always
// set as text, never parsed as markup.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (k === 'class') el.className = v;
    else if (k === 'dataset') Object.assign(el.dataset, v);
    else if (v === true) el.setAttribute(k, '');
    else el.setAttribute(k, String(v));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

// Replaces the children of `el`.
export function fill(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

// Tells screen readers about a change that happened without a focus move.
export function announce(text) {
  const live = document.getElementById('announce');
  if (!live) return;
  live.textContent = '';
  // A new text node after a tick is announced again even when the words repeat.
  setTimeout(() => { live.textContent = text; }, 30);
}

// A button that copies `text()` to the clipboard and says so.
export function copyButton(label, text) {
  const btn = h('button', {type: 'button', class: 'copy', dataset: {key: label}}, label);
  btn.addEventListener('click', async () => {
    const value = text();
    let ok = false;
    try {
      await navigator.clipboard.writeText(value);
      ok = true;
    } catch {
      ok = legacyCopy(value);
    }
    btn.textContent = ok ? 'Copied' : 'Copy failed: select the text';
    announce(ok ? 'Copied to the clipboard' : 'Copying failed; select the text and copy it');
    setTimeout(() => { btn.textContent = label; }, 2000);
  });
  return btn;
}

function legacyCopy(value) {
  const area = h('textarea', {readonly: true, class: 'sr-only'});
  area.value = value;
  document.body.append(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}
