// "My swaps": the swaps made in this browser, kept in local storage (newest first). Each entry
// holds what the service's swap answer does not carry (amount, assets, creation time) and the
// time this browser first saw each status.

const KEY = 'bridge.swaps.v1';
const MAX = 50;

function read() {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) || '[]');
    return Array.isArray(v) ? v.filter((e) => e && typeof e.id === 'string') : [];
  } catch {
    return [];
  }
}

function write(list) {
  try {
    localStorage.setItem(KEY, JSON.stringify(list.slice(0, MAX)));
  } catch {
    // Storage full or disabled: the list is a convenience only.
  }
}

export const all = () => read();
export const find = (id) => read().find((e) => e.id === id) || null;

export function save(entry) {
  const list = read().filter((e) => e.id !== entry.id);
  list.unshift(entry);
  write(list);
}

// Merges `changes` into the stored entry of `id` (when there is one) and returns it.
export function update(id, changes) {
  const list = read();
  const e = list.find((x) => x.id === id);
  if (!e) return null;
  Object.assign(e, changes);
  write(list);
  return e;
}

export function remove(id) {
  write(read().filter((e) => e.id !== id));
}
