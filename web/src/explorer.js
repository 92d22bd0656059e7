// Links through a network's explorer templates ("…/tx/{hash}", "…/address/{address}"). Only
// http(s) templates make links; the value is URL-encoded into the template.

export function explorerUrl(template, key, value) {
  if (!template || !value) return '';
  const placeholder = `{${key}}`;
  if (!template.includes(placeholder)) return '';
  const url = template.split(placeholder).join(encodeURIComponent(value));
  try {
    const u = new URL(url);
    return u.protocol === 'https:' || u.protocol === 'http:' ? u.href : '';
  } catch {
    return '';
  }
}

export const txUrl = (network, hash) =>
  explorerUrl(network && network.transaction_explorer_template, 'hash', hash);
export const addressUrl = (network, address) =>
  explorerUrl(network && network.account_explorer_template, 'address', address);
