// Calls to the service's JSON API, always on the page's own origin.
import {describeError} from './errors.js';

// The API prefix from the service's environment script; only a path on this origin is taken.
export function apiBase(env = globalThis.window?.ENV) {
  const b = env && typeof env.apiBase === 'string' ? env.apiBase : '';
  return /^\/(?!\/)[A-Za-z0-9/_.-]*$/.test(b) ? b.replace(/\/+$/, '') : '/v1/bridge';
}

// An error answer of the API (or no answer at all: status 0, code "network").
export class ApiError extends Error {
  constructor(status, code, detail) {
    super(describeError({status, code, detail}).message);
    this.status = status;
    this.code = code;
    this.detail = detail;
  }
}

export async function api(path, {method = 'GET', body, signal} = {}) {
  let res;
  try {
    res = await fetch(apiBase() + path, {
      method,
      headers: body === undefined ? {Accept: 'application/json'}
                                  : {Accept: 'application/json', 'Content-Type': 'application/json'},
      body: body === undefined ? undefined : JSON.stringify(body),
      signal,
      cache: 'no-store',
      credentials: 'same-origin',
      redirect: 'error',
    });
  } catch (e) {
    if (e && e.name === 'AbortError') throw e;
    throw new ApiError(0, 'network', '');
  }
  const text = await res.text().catch(() => '');
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!res.ok) {
    const code = data && typeof data.error === 'string' ? data.error : '';
    const detail = data && typeof data.detail === 'string' ? data.detail : '';
    throw new ApiError(res.status, code, detail);
  }
  if (data === null) throw new ApiError(res.status, 'bad_answer', '');
  return data;
}

export const getNetworks = (signal) => api('/networks', {signal}).then((d) => d.data || []);

export function getQuote(q, signal) {
  const p = new URLSearchParams({
    source_network: q.source_network,
    source_token: q.source_token,
    destination_network: q.destination_network,
    destination_token: q.destination_token,
    amount: q.amount,
  });
  return api('/quote?' + p.toString(), {signal}).then((d) => d.data.quote);
}

export const createSwap = (req) => api('/swaps', {method: 'POST', body: req}).then((d) => d.data);

export const getSwap = (id, signal) =>
  api('/swaps/' + encodeURIComponent(id), {signal}).then((d) => d.data);
