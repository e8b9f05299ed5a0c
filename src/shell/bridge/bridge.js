// The page side of the launcher bridge (docs/bridge.md). The shell injects this script at document
// start into pages of its own origin, with the names of the bound operations, the message size
// limit and the page's settings filled in below.
//
// Every document gets a random token of its own. Each message carries it, and the launcher
// addresses results and events to it: whatever arrives for another document (the one before a
// reload) is dropped here. The first message of a document announces its token; the launcher takes
// no other announcement for the same document, so frames without this script cannot speak for it.
(() => {
  "use strict";
  if (window.tavrolin) return;
  const OPERATIONS = __TAVROLIN_OPERATIONS__;
  const MAX_MESSAGE = __TAVROLIN_MAX_MESSAGE__;
  const MAX_DEPTH = __TAVROLIN_MAX_DEPTH__;
  const CONFIG = __TAVROLIN_CONFIG__;
  const handler = window.webkit.messageHandlers.tavrolin;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const DOC = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  const toError = (e) => (e instanceof Error ? e : new Error(String(e)));
  // A failed call settles with {message, kind, code?, retryAfterMs?}: an Error with those members.
  const failure = (value) => {
    if (value === null || typeof value !== "object") return new Error(String(value));
    const err = new Error(typeof value.message === "string" ? value.message : "launcher call failed");
    err.kind = typeof value.kind === "string" ? value.kind : "other";
    if (typeof value.code === "string") err.code = value.code;
    if (typeof value.retryAfterMs === "number") err.retryAfterMs = value.retryAfterMs;
    return err;
  };
  // Whether JSON text nests arrays and objects deeper than `limit` (brackets inside strings do not count).
  const tooDeep = (text, limit) => {
    let depth = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c === 34) {
        for (i++; i < text.length && text.charCodeAt(i) !== 34; i++) if (text.charCodeAt(i) === 92) i++;
      } else if (c === 91 || c === 123) {
        if (++depth > limit) return true;
      } else if (c === 93 || c === 125) {
        depth--;
      }
    }
    return false;
  };
  const send = (op, args) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      try {
        const text = stringify({ doc: DOC, id, op, args });
        if (text.length > MAX_MESSAGE) throw failure({ message: `${op}: the call is too large`, kind: "invalid_argument" });
        if (tooDeep(text, MAX_DEPTH)) throw failure({ message: `${op}: the call is nested too deeply`, kind: "invalid_argument" });
        pending.set(id, { resolve, reject });
        post(text);
      } catch (e) {
        pending.delete(id);
        reject(toError(e));
      }
    });
  const fire = (op, args) => {
    send(op, args).catch((e) => console.error(`${op} failed: ${e.message}`));
  };

  const settle = (doc, id, ok, value) => {
    if (doc !== DOC) return;
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value === undefined ? null : value);
    else p.reject(failure(value));
  };
  const emit = (doc, name, ...rest) => {
    if (doc !== DOC) return;
    const set = listeners.get(name);
    if (!set) return;
    const payload = rest.length > 0 ? rest[0] : undefined;
    for (const cb of [...set]) {
      try {
        cb(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };

  const app = {};
  for (const name of OPERATIONS) app[name] = (...args) => send(name, args);

  const runtime = {
    // Settles once the system browser was asked; rejects when it could not be started.
    openURL: (url) => send("runtime.openURL", [String(url)]),
    on: (event, cb) => {
      if (typeof cb !== "function") throw new TypeError("runtime.on needs a callback");
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (payload) => cb(payload);
      set.add(entry);
      return () => {
        set.delete(entry);
        if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
      };
    },
    quit: () => fire("runtime.quit", []),
    isMaximised: () => send("runtime.isMaximised", []),
    maximise: () => fire("runtime.maximise", []),
    minimise: () => fire("runtime.minimise", []),
    setAlwaysOnTop: (on) => fire("runtime.setAlwaysOnTop", [Boolean(on)]),
    show: () => fire("runtime.show", []),
    unmaximise: () => fire("runtime.unmaximise", []),
    unminimise: () => fire("runtime.unminimise", []),
    // Moves the window with the pointer; called from a primary-button press on a title bar.
    startDrag: () => fire("runtime.startDrag", []),
  };

  const deepFreeze = (value) => {
    if (value && typeof value === "object") {
      for (const v of Object.values(value)) deepFreeze(v);
      Object.freeze(value);
    }
    return value;
  };

  const hidden = (value) => ({ value, writable: false, enumerable: false, configurable: false });
  Object.defineProperty(window, "__tavrolinSettle", hidden(settle));
  Object.defineProperty(window, "__tavrolinEmit", hidden(emit));
  Object.defineProperty(window, "tavrolin", {
    value: Object.freeze({ app: Object.freeze(app), runtime: Object.freeze(runtime), config: deepFreeze(CONFIG) }),
    writable: false,
    enumerable: true,
    configurable: false,
  });
  fire("runtime.attach", []);
})();
