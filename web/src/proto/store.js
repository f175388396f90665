/**
 * The helper's saved computers: name, computer ID, static key, site and system, never a
 * password. Kept as one JSON text under one key of an injected storage (the page passes
 * `localStorage`; anything with getItem/setItem works), in the same form as the native
 * viewer's computers.json: {"computers":[{"name","id","site","os","static"}]}.
 *
 * API: `new ComputersStore(storage, key?)` with `load()` → Array<SavedComputer>,
 * `save(list)`, `add(computer)` → the computer as saved (bounded; replaces the same ID; a
 * taken name gets " 2", " 3"…), `find(nameOrId)`, `remove(nameOrId)` → the removed one or null.
 * SavedComputer: {name, id, site, os, staticKey}.
 */

export const STORAGE_KEY = 'quillmarch.computers';

const BOUNDS = { name: 64, os: 32, site: 2048, staticKey: 128 };

// Names and systems come from the computer itself, which may be hostile: no control
// characters, and short.
function bounded(value, characters) {
  const text = typeof value === 'string' ? value : '';
  return Array.from(text.replace(/[\u0000-\u001f\u007f-\u009f]/g, ''))
    .slice(0, characters)
    .join('');
}

function boundedForSaving(computer) {
  return {
    name: bounded(computer.name, BOUNDS.name),
    id: bounded(computer.id, 32),
    site: bounded(computer.site, BOUNDS.site),
    os: bounded(computer.os, BOUNDS.os),
    staticKey: bounded(computer.staticKey, BOUNDS.staticKey),
  };
}

export class ComputersStore {
  /** @param {{getItem(k: string): string|null, setItem(k: string, v: string): void}} storage */
  constructor(storage, key = STORAGE_KEY) {
    this.storage = storage;
    this.key = key;
  }

  /** The saved list; an absent or unreadable entry is an empty list. */
  load() {
    let document;
    try {
      document = JSON.parse(this.storage.getItem(this.key) ?? 'null');
    } catch {
      return [];
    }
    if (!document || !Array.isArray(document.computers)) return [];
    const out = [];
    for (const entry of document.computers) {
      if (!entry || typeof entry !== 'object') continue;
      const computer = boundedForSaving({ ...entry, staticKey: entry.static });
      if (computer.name && computer.id) out.push(computer);
    }
    return out;
  }

  /** Writes the whole list; only the saved fields go in, whatever else the objects hold. */
  save(list) {
    const computers = list.map((c) => {
      const b = boundedForSaving(c);
      const entry = { name: b.name, id: b.id, site: b.site, os: b.os };
      if (b.staticKey) entry.static = b.staticKey;
      return entry;
    });
    this.storage.setItem(this.key, JSON.stringify({ computers }));
  }

  /** The computer named `key`, else the one whose ID it is, else null. */
  find(key) {
    const list = this.load();
    return list.find((c) => c.name === key) ?? list.find((c) => c.id === key) ?? null;
  }

  /** Adds (or replaces, by ID) a computer and returns it as saved. */
  add(computer) {
    const list = this.load().filter((c) => c.id !== computer.id);
    const saved = boundedForSaving(computer);
    const base = saved.name || 'Computer';
    saved.name = base;
    for (let n = 2; list.some((c) => c.name === saved.name); ++n) saved.name = `${base} ${n}`;
    list.push(saved);
    this.save(list);
    return saved;
  }

  /** Removes what `find` finds and returns it (null when nothing matched). */
  remove(key) {
    const found = this.find(key);
    if (found) this.save(this.load().filter((c) => c.id !== found.id));
    return found;
  }
}
