// The bridge's networks and their tokens from the catalogue route, loaded once per page.
import {getNetworks} from './api.js';

let loading = null;

export function networks() {
  if (!loading) {
    loading = getNetworks().catch((e) => {
      loading = null;  // a later view tries again
      throw e;
    });
  }
  return loading;
}

export const byName = (list, name) => list.find((n) => n.internal_name === name) || null;

export const isPaused = (n) => !!n && (n.status || 'active') !== 'active';

// The tokens of a network; a network listing none offers its native currency.
export function tokensOf(n) {
  if (!n) return [];
  if (Array.isArray(n.currencies) && n.currencies.length) return n.currencies;
  return n.native_currency ? [{asset: n.native_currency, name: n.native_currency, decimals: 18,
                               status: 'active', is_deposit_enabled: true,
                               is_withdrawal_enabled: true}]
                           : [];
}

// Why a token cannot be used on one side of a swap ('' when it can).
export function tokenBlock(t, side) {
  if (!t) return 'unavailable';
  if ((t.status || 'active') !== 'active') return t.status === 'paused' ? 'paused' : 'disabled';
  if (side === 'source' && t.is_deposit_enabled === false) return 'deposits off';
  if (side === 'destination' && t.is_withdrawal_enabled === false) return 'payouts off';
  return '';
}
