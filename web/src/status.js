// The swap's states as the timeline shows them.

export const steps = [
  {status: 'user_deposit_pending', label: 'Waiting for deposit'},
  {status: 'bridge_transfer_pending', label: 'Deposit seen'},
  {status: 'bridge_transfer_pending_signing', label: 'Signing'},
  {status: 'bridge_transfer_pending_broadcasting', label: 'Broadcasting'},
  {status: 'completed', label: 'Completed'},
];
const refundSteps = [
  {status: 'refunding', label: 'Refunding'},
  {status: 'refunded', label: 'Refunded'},
];

export const isTerminal = (status) => status === 'completed' || status === 'refunded';

export function statusLabel(status) {
  const s = steps.concat(refundSteps).find((x) => x.status === status);
  return s ? s.label : status || 'Unknown';
}

// The timeline for a swap now in `status`: each step with its state ("done", "current" or
// "todo"). A refund replaces the payout's last steps: the deposit was seen, then the refund.
export function timeline(status) {
  const refund = status === 'refunding' || status === 'refunded';
  const list = refund ? steps.slice(0, 2).concat(refundSteps) : steps;
  let at = list.findIndex((x) => x.status === status);
  if (at < 0) at = 0;
  return list.map((x, i) => ({
    ...x,
    state: i < at || (i === at && isTerminal(status)) ? 'done' : i === at ? 'current' : 'todo',
  }));
}

// The wait before the next look at a swap: short while it moves, longer while it does not,
// longest after failures.
export function nextDelay(previous, {changed, failed}) {
  const min = 1000;
  if (failed) return Math.min(Math.max(previous * 2, 4000), 60000);
  if (changed) return min;
  return Math.min(Math.round(previous * 1.5), 15000);
}
