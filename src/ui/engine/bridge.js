// Injected at document start into every page of the engine. Gives the page its handler's
// methods (a synchronous call to the native side per method call), attaches the behaviours that
// elements name in data-behavior, reports the video element's box and answers native calls of
// page functions. Values cross as JSON; bytes and undefined travel as one-key tagged objects.
(function () {
  'use strict';
  const TAG_BYTES = '\u0000b', TAG_UNDEFINED = '\u0000u';
  const post = (path, body, wait = true) => {
    const x = new XMLHttpRequest();
    x.open('POST', '/.qv/' + path, !wait);
    x.setRequestHeader('Content-Type', 'application/json');
    x.send(JSON.stringify(body));
    return x;
  };
  const enc = (v) => {
    if (v === undefined || typeof v === 'function' || typeof v === 'symbol' || typeof v === 'bigint')
      return {[TAG_UNDEFINED]: 0};
    if (v instanceof ArrayBuffer) v = new Uint8Array(v);
    if (ArrayBuffer.isView(v)) {
      const u = new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
      let s = '';
      for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode.apply(null, u.subarray(i, i + 0x8000));
      return {[TAG_BYTES]: btoa(s)};
    }
    if (Array.isArray(v)) return v.map(enc);
    if (v !== null && typeof v === 'object') {
      const o = {};
      for (const k of Object.keys(v)) o[k] = enc(v[k]);
      return o;
    }
    return v;
  };
  const dec = (v) => {
    if (Array.isArray(v)) return v.map(dec);
    if (v !== null && typeof v === 'object') {
      const keys = Object.keys(v);
      if (keys.length === 1 && keys[0] === TAG_UNDEFINED) return undefined;
      if (keys.length === 1 && keys[0] === TAG_BYTES) {
        const s = atob(v[TAG_BYTES]);
        const u = new Uint8Array(s.length);
        for (let i = 0; i < s.length; ++i) u[i] = s.charCodeAt(i);
        return u;
      }
      const o = {};
      for (const k of keys) o[k] = dec(v[k]);
      return o;
    }
    return v;
  };
  // A handler call goes as a prompt the engine answers at once ("<status>\n<text>"); where no
  // answer comes (null) it takes the scheme's synchronous request.
  const nativePrompt = window.prompt.bind(window);
  const call = (element, method, args) => {
    const body = {element, method: String(method), args: enc(Array.from(args))};
    const reply = nativePrompt('\u0001qv-call', JSON.stringify(body));
    let status, text;
    if (typeof reply === 'string' && reply.indexOf('\n') > 0) {
      const nl = reply.indexOf('\n');
      status = Number(reply.slice(0, nl));
      text = reply.slice(nl + 1);
    } else {
      const x = post('call', body);
      status = x.status;
      text = x.responseText;
    }
    if (status === 200) return dec(JSON.parse(text));
    throw new Error(text);
  };
  const proxyFor = (element) => new Proxy({}, {
    get(_, name) {
      if (typeof name !== 'string' || name === 'then' || name === 'toJSON') return undefined;
      return (...args) => call(element, name, args);
    },
    set() { return false; },
  });
  const elements = new Map();
  const attached = new WeakSet();
  const videos = [];
  let nextId = 1;
  let handlerProxy = null;
  const windowProxy = proxyFor(0);
  const describe = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '');
  const reportBox = (id, el) => {
    const r = el.getBoundingClientRect();
    // Not waited for: a box reported while the page paints must not hold the paint.
    post('rect', {element: id, x: Math.round(r.left), y: Math.round(r.top),
                  w: Math.round(r.width), h: Math.round(r.height)}, false);
  };
  const attachAll = () => {
    if (!document.documentElement) return;
    elements.set(0, document.documentElement);
    for (const el of document.querySelectorAll('[data-behavior]')) {
      if (attached.has(el)) continue;
      attached.add(el);
      const id = nextId++;
      elements.set(id, el);
      const x = post('attach', {element: id, behavior: el.getAttribute('data-behavior'), describe: describe(el)});
      const answer = x.status === 200 ? JSON.parse(x.responseText) : {};
      if (answer.handler && el.id === 'handler') handlerProxy = proxyFor(id);
      if (answer.video) videos.push([id, el]);
    }
  };
  Object.defineProperty(window, 'handler', {
    get() { attachAll(); return handlerProxy || windowProxy; },
    configurable: false,
  });
  // The window the page lies in: its state, place and size, the work area of its screen, file
  // choosers. Only this window: the page reaches nothing else of the desktop.
  const viewOp = (op, more = {}) => {
    const x = post('view', Object.assign({op}, more));
    if (x.status !== 200) throw new Error(x.responseText);
    return JSON.parse(x.responseText);
  };
  // Windows this page opened (`view.window`): the functions each was given, by name. A child's
  // parameters cross as JSON; a function in them is its name here, and the child's call of it
  // comes back through the engine to run in this page.
  const TAG_FUNCTION = '\u0000f';
  const childFunctions = new Map();
  const childParameters = (id, parameters) => {
    const functions = {}, data = {};
    for (const k of Object.keys(parameters || {})) {
      if (typeof parameters[k] === 'function') {
        functions[k] = parameters[k];
        data[k] = {[TAG_FUNCTION]: k};
      } else {
        data[k] = enc(parameters[k]);
      }
    }
    if (id) childFunctions.set(id, functions);
    return {data, functions};
  };
  const childHandle = (id, functions) => {
    childFunctions.set(id, functions);
    return Object.freeze({
      id,
      get open() { return viewOp('child', {id, what: 'open'}); },
      get windowState() { return viewOp('child', {id, what: 'state'}); },
      set windowState(state) { viewOp('child', {id, what: 'set_state', state: Number(state) | 0}); },
      // New parameters for the child, whose page then runs its `view.refresh`.
      refresh(parameters) {
        const more = parameters === undefined ? {} : {parameters: childParameters(id, parameters).data};
        viewOp('child', Object.assign({id, what: 'refresh'}, more));
      },
    });
  };
  // This page's own parameters, when another page opened its window.
  const fromOpener = (v) => {
    if (v !== null && typeof v === 'object' && !Array.isArray(v)) {
      const keys = Object.keys(v);
      if (keys.length === 1 && keys[0] === TAG_FUNCTION) {
        const name = String(v[TAG_FUNCTION]);
        return (...args) => { viewOp('opener_call', {name, args: enc(args)}); };
      }
      const o = {};
      for (const k of keys) o[k] = fromOpener(v[k]);
      return dec(o);
    }
    return dec(v);
  };
  let parameters;
  let refreshFunction = null;
  const view = Object.freeze({
    WINDOW_HIDDEN: 0, WINDOW_SHOWN: 1, WINDOW_MINIMIZED: 2, WINDOW_MAXIMIZED: 3,
    WINDOW_FULL_SCREEN: 4,
    get windowState() { return viewOp('state'); },
    set windowState(state) { viewOp('set_state', {state: Number(state) | 0}); },
    workArea() { return viewOp('work_area'); },
    box() { return viewOp('box'); },
    move(x, y, w, h) { viewOp('move', {x: x | 0, y: y | 0, w: w | 0, h: h | 0}); },
    // The window's smallest size.
    minSize(w, h) { viewOp('min_size', {w: w | 0, h: h | 0}); },
    focus() { viewOp('focus'); },
    // The window's icon from a "data:image/png;base64," URL; false when it is none.
    setIcon(dataUrl) { return viewOp('icon', {data: String(dataUrl || '')}); },
    close() { viewOp('close'); },
    // The chosen folder's URI, or null.
    selectFolder(caption, path) { return viewOp('select_folder', {caption: String(caption || ''), path: String(path || '')}); },
    // The chosen file's local path, or null. `mode` is "save" or "open"; `filter` reads
    // "Name (*.a;*.b)".
    selectFile(mode, filter, ext, path, caption) {
      return viewOp('select_file', {mode: String(mode), filter: String(filter || ''), ext: String(ext || ''),
                                    path: String(path || ''), caption: String(caption || '')});
    },
    // Opens a frame window of this page's own: {caption, x, y, width, height, html (the page's
    // text), url (its name), parameters}; a handle (open, windowState, refresh) or null. It
    // lives as long as this page; closing it only hides it.
    window(options) {
      const o = options || {};
      const p = childParameters(0, o.parameters);
      const id = viewOp('window', {caption: String(o.caption || ''), x: o.x | 0, y: o.y | 0, w: o.width | 0,
                                   h: o.height | 0, html: String(o.html || ''), url: String(o.url || ''),
                                   parameters: p.data});
      return id ? childHandle(id, p.functions) : null;
    },
    // What the opener gave this window (null for a window no page opened).
    get parameters() {
      if (parameters === undefined) parameters = fromOpener(viewOp('parameters'));
      return parameters;
    },
    // The page's function the opener's refresh runs.
    get refresh() { return refreshFunction; },
    set refresh(f) { refreshFunction = typeof f === 'function' ? f : null; },
  });
  Object.defineProperty(window, 'view', {value: view, writable: false, configurable: false});
  Object.defineProperty(window, '__qv_invoke', {
    value: (id, name, args) => {
      const el = elements.get(id);
      let f = null;
      // A call on the root goes first to what the page gave its handler element: the entry
      // points (msgbox, ...) the shared library defines for the program.
      const target = id === 0 ? document.getElementById('handler') : el;
      if (target && Object.prototype.hasOwnProperty.call(target, name) && typeof target[name] === 'function')
        f = target[name].bind(target);
      else if (typeof window[name] === 'function')
        f = window[name];
      if (!f) throw new Error('no page function ' + name);
      return JSON.stringify(enc(f.apply(null, dec(args))));
    },
    writable: false, configurable: false,
  });
  Object.defineProperty(window, '__qv_refresh', {
    value: (p) => {
      parameters = fromOpener(p);
      if (refreshFunction) refreshFunction();
      return 'null';
    },
    writable: false, configurable: false,
  });
  Object.defineProperty(window, '__qv_child_call', {
    value: (id, name, args) => {
      const f = (childFunctions.get(id) || {})[name];
      if (typeof f === 'function') f.apply(null, dec(args));
      return 'null';
    },
    writable: false, configurable: false,
  });
  // The window is closing: the page's "beforeunload" listeners run now, as any event's, so that
  // their calls still get answers.
  Object.defineProperty(window, '__qv_dismiss', {
    value: () => { window.dispatchEvent(new Event('beforeunload', {cancelable: true})); return null; },
    writable: false, configurable: false,
  });
  const toConsole = (severity, args) => {
    try {
      window.webkit.messageHandlers.qvconsole.postMessage(
          [severity, Array.from(args).map((a) => typeof a === 'string' ? a : String(a)).join(' ')]);
    } catch (e) {}
  };
  console.log = console.info = console.debug = (...a) => toConsole(0, a);
  console.warn = (...a) => toConsole(1, a);
  console.error = (...a) => toConsole(2, a);
  window.addEventListener('error', (e) => toConsole(2, [e.message + ' at ' + e.filename + ':' + e.lineno]));
  document.addEventListener('DOMContentLoaded', () => {
    attachAll();
    for (const [id, el] of videos) {
      reportBox(id, el);
      post('bound', {element: id});
      new ResizeObserver(() => reportBox(id, el)).observe(el);
    }
    window.addEventListener('scroll', () => { for (const [id, el] of videos) reportBox(id, el); }, {passive: true});
    post('ready', {});
  });
})();
