// Address families by network type (the catalogue's "type"): what an address of each looks like.
// The check runs before a swap is requested, so a payout can never go to an address of another
// family. It is a shape check: the bridge checks again on its side.

const base58 = '[1-9A-HJ-NP-Za-km-z]';

const families = {
  evm: {
    describe: '0x followed by 40 hexadecimal digits',
    test: (a) => /^0x[0-9a-fA-F]{40}$/.test(a),
  },
  bitcoin: {
    describe: 'a Bitcoin address (bc1…, 1… or 3…; on test networks tb1…, m…, n… or 2…)',
    test: (a, net) => {
      const bech = /^(bc1|tb1|bcrt1)[02-9ac-hj-np-z]{8,87}$/;
      if (bech.test(a) || bech.test(a.toLowerCase()) && a === a.toUpperCase()) {
        const main = a.toLowerCase().startsWith('bc1');
        return net && net.is_testnet ? !main : main;
      }
      const legacy = new RegExp(`^[13mn2]${base58}{25,34}$`);
      if (!legacy.test(a)) return false;
      const main = a[0] === '1' || a[0] === '3';
      return net && net.is_testnet ? !main : main;
    },
  },
  solana: {
    describe: 'a Solana address (32 to 44 base58 characters)',
    test: (a) => new RegExp(`^${base58}{32,44}$`).test(a),
  },
  ton: {
    describe: 'a TON address (48 characters, or workchain:64 hexadecimal digits)',
    test: (a) => /^(-?\d{1,3}:[0-9a-fA-F]{64}|[A-Za-z0-9_+/-]{48})$/.test(a),
  },
  xrp: {
    describe: 'an XRP Ledger address (r followed by 24 to 34 base58 characters)',
    test: (a) => new RegExp(`^r${base58}{24,34}$`).test(a),
  },
};

const any = {
  describe: 'an address of this network',
  test: (a) => a.length > 0 && a.length <= 128 && !/\s/.test(a),
};

export function familyOf(network) {
  const t = String((network && network.type) || '').toLowerCase();
  return families[t] || any;
}

// '' when `address` fits `network`; otherwise a sentence saying what is expected.
export function checkAddress(address, network, what = 'The address') {
  const a = String(address || '').trim();
  const name = (network && (network.display_name || network.internal_name)) || 'this network';
  if (!a) return `${what} is required.`;
  const f = familyOf(network);
  if (f.test(a, network)) return '';
  return `${what} is not an address of ${name}: expected ${f.describe}.`;
}

// Whether two networks share one address format (a refund address can default to the payout).
export function sameFamily(a, b) {
  return familyOf(a) === familyOf(b) && familyOf(a) !== any && !!a?.is_testnet === !!b?.is_testnet;
}
