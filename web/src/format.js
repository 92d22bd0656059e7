// Numbers, durations and times as people read them.

const amountFormat = new Intl.NumberFormat(undefined, {maximumFractionDigits: 8});

export function amount(value, asset) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '—';
  return asset ? `${amountFormat.format(value)} ${asset}` : amountFormat.format(value);
}

export function percent(fraction) {
  if (typeof fraction !== 'number' || !Number.isFinite(fraction)) return '—';
  return `${new Intl.NumberFormat(undefined, {maximumFractionDigits: 2}).format(fraction * 100)} %`;
}

// "00:05:00" (hh:mm:ss) → "about 5 minutes"; other texts are shown as they are.
export function duration(text) {
  const m = /^(\d+):(\d{2}):(\d{2})$/.exec(String(text || ''));
  if (!m) return text ? String(text) : '—';
  const secs = Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]);
  if (secs < 60) return `about ${secs} second${secs === 1 ? '' : 's'}`;
  const mins = Math.round(secs / 60);
  if (mins < 60) return `about ${mins} minute${mins === 1 ? '' : 's'}`;
  const hours = Math.round(mins / 6) / 10;
  return `about ${hours} hour${hours === 1 ? '' : 's'}`;
}

export function time(ms) {
  if (!ms) return '';
  const d = new Date(ms);
  return d.toLocaleString(undefined, {dateStyle: 'medium', timeStyle: 'medium'});
}

// A decimal amount as the user typed it: digits with one optional dot (a comma is read as a
// dot). null when it is not a positive number.
export function parseAmount(text) {
  const t = String(text || '').trim().replace(',', '.');
  if (!/^(\d+\.?\d*|\.\d+)$/.test(t)) return null;
  const v = Number(t);
  return Number.isFinite(v) && v > 0 ? v : null;
}

export function shortHash(h) {
  return h && h.length > 20 ? `${h.slice(0, 10)}…${h.slice(-8)}` : h || '';
}
