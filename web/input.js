// Mouse, wheel, keyboard, touch, paste, and the on-screen keypad and keyboard.
// Everything becomes control messages through send(obj).
(function (root) {
  'use strict';

  const TAP_SLOP = 10;
  const DOUBLE_TAP_MS = 300;
  // The host's pointer positions arrive a round trip late: the touch
  // cursor takes them only once this page has not moved it for this long.
  const HOST_CURSOR_QUIET_MS = 1000;
  const PINCH_START = 30;
  const SCROLL_START = 24;
  const REPEAT_DELAY = 500;
  const REPEAT_EVERY = 50;
  // A middle-button press that moves further than this pans the view
  // instead of clicking.
  const PAN_SLOP = 4;
  // Where the input-method field sits from the mouse pointer, so that what
  // is being composed shows beside what is pointed at.
  const IME_OFFSET_X = 12;
  const IME_OFFSET_Y = 18;

  const MOD_CODES = { ctrl: 'ControlLeft', alt: 'AltLeft', shift: 'ShiftLeft' };
  const MOD_ORDER = ['ctrl', 'alt', 'shift'];

  // Messages for one key press with modifiers: modifier downs, the key down
  // and up, modifier ups in reverse order. Each message carries the modifier
  // states in force at that point.
  function keySequence(code, mods = {}) {
    const held = { shift: false, ctrl: false, alt: false };
    const msg = (c, action) => ({ type: 'key', code: c, action, shift: held.shift, ctrl: held.ctrl, alt: held.alt });
    const out = [];
    const used = MOD_ORDER.filter((m) => mods[m]);
    for (const m of used) {
      held[m] = true;
      out.push(msg(MOD_CODES[m], 'down'));
    }
    out.push(msg(code, 'down'));
    out.push(msg(code, 'up'));
    for (const m of used.slice().reverse()) {
      held[m] = false;
      out.push(msg(MOD_CODES[m], 'up'));
    }
    return out;
  }

  // The US-layout key (and shift) that types a character; null for none.
  const SHIFTED = { '!': 'Digit1', '@': 'Digit2', '#': 'Digit3', $: 'Digit4', '%': 'Digit5', '^': 'Digit6',
    '&': 'Digit7', '*': 'Digit8', '(': 'Digit9', ')': 'Digit0', _: 'Minus', '+': 'Equal', '{': 'BracketLeft',
    '}': 'BracketRight', '|': 'Backslash', ':': 'Semicolon', '"': 'Quote', '~': 'Backquote', '<': 'Comma',
    '>': 'Period', '?': 'Slash' };
  const PLAIN = { '-': 'Minus', '=': 'Equal', '[': 'BracketLeft', ']': 'BracketRight', '\\': 'Backslash',
    ';': 'Semicolon', "'": 'Quote', '`': 'Backquote', ',': 'Comma', '.': 'Period', '/': 'Slash', ' ': 'Space' };
  function keyForChar(ch) {
    if (/^[a-z]$/.test(ch)) return { code: 'Key' + ch.toUpperCase(), shift: false };
    if (/^[A-Z]$/.test(ch)) return { code: 'Key' + ch, shift: true };
    if (/^[0-9]$/.test(ch)) return { code: 'Digit' + ch, shift: false };
    if (SHIFTED[ch]) return { code: SHIFTED[ch], shift: true };
    if (PLAIN[ch]) return { code: PLAIN[ch], shift: false };
    return null;
  }

  // Keys the browser keeps when the keyboard is not locked: developer tools,
  // reload, tabs, windows and the address bar.
  function isBrowserShortcut(e) {
    const c = e.code;
    if (c === 'F12' || c === 'F5' || c === 'F11' || c === 'F6') return true;
    if (e.ctrlKey && e.shiftKey && c === 'KeyI') return true;
    if (e.ctrlKey && !e.altKey && ['KeyR', 'KeyT', 'KeyW', 'KeyN', 'KeyL', 'Tab', 'PageUp', 'PageDown'].includes(c)) return true;
    if (e.altKey && !e.ctrlKey && (c === 'KeyD' || c === 'ArrowLeft' || c === 'ArrowRight')) return true;
    return false;
  }

  // The character a key event should type as text rather than as the key:
  // when the event carries a character that its physical key and Shift
  // state do not give on the US layout the host types with (a virtual
  // keyboard or input method that sends no Shift events, Caps Lock, another
  // layout). Null when the key itself is right, or for shortcuts and
  // non-character keys.
  function textForKeyEvent(e) {
    if (!e || typeof e.key !== 'string' || [...e.key].length !== 1) return null;
    // AltGr types characters (reported as Ctrl+Alt on some systems).
    if (typeof e.getModifierState === 'function' && e.getModifierState('AltGraph')) return e.key;
    if (e.ctrlKey || e.altKey || e.metaKey) return null;
    const k = keyForChar(e.key);
    if (k && k.code === e.code && k.shift === !!e.shiftKey) return null;
    return e.key;
  }

  // A key event that belongs to an input method: a key it takes while
  // composing, or a dead key that starts a composition (an accent).
  function isCompositionKey(e) {
    return !!e.isComposing || e.keyCode === 229 || e.key === 'Process' || e.key === 'Dead';
  }

  // Korean two-set layout on the same physical keys; shifted forms where the
  // layout has them.
  const KO = { q: 'ㅂ', w: 'ㅈ', e: 'ㄷ', r: 'ㄱ', t: 'ㅅ', y: 'ㅛ', u: 'ㅕ', i: 'ㅑ', o: 'ㅐ', p: 'ㅔ', a: 'ㅁ', s: 'ㄴ',
    d: 'ㅇ', f: 'ㄹ', g: 'ㅎ', h: 'ㅗ', j: 'ㅓ', k: 'ㅏ', l: 'ㅣ', z: 'ㅋ', x: 'ㅌ', c: 'ㅊ', v: 'ㅍ', b: 'ㅠ',
    n: 'ㅜ', m: 'ㅡ' };
  const KO_SHIFT = { q: 'ㅃ', w: 'ㅉ', e: 'ㄸ', r: 'ㄲ', t: 'ㅆ', o: 'ㅒ', p: 'ㅖ' };
  const LETTER_ROWS = ['qwertyuiop', 'asdfghjkl', 'zxcvbnm'];
  const NUMBER_ROWS = ['1234567890', '-/:;()₩&@"', '.,?!\''];
  const SYMBOL_ROWS = ['[]{}#%^*+=', '_\\|~<>£¥•$', '.,?!`'];
  const TEXT_ONLY = new Set(['₩', '£', '¥', '•']);

  // Keypad: main row and the extra panel.
  const KEYPAD_MAIN = [
    { label: 'Esc', code: 'Escape' }, { label: 'Tab', code: 'Tab' },
    { label: 'Ctrl', mod: 'ctrl' }, { label: 'Alt', mod: 'alt' }, { label: 'Shift', mod: 'shift' },
    { label: '←', code: 'ArrowLeft' }, { label: '↑', code: 'ArrowUp' }, { label: '↓', code: 'ArrowDown' },
    { label: '→', code: 'ArrowRight' }, { label: '⋯', extra: true },
  ];
  const KEYPAD_EXTRA = [
    { label: 'Home', code: 'Home' }, { label: 'End', code: 'End' }, { label: 'PgUp', code: 'PageUp' },
    { label: 'PgDn', code: 'PageDown' }, { label: 'Ins', code: 'Insert' }, { label: 'Del', code: 'Delete' },
    { label: 'Win', code: 'MetaLeft' },
    ...Array.from({ length: 12 }, (_, i) => ({ label: 'F' + (i + 1), code: 'F' + (i + 1) })),
    { label: 'Ctrl+C', code: 'KeyC', mods: { ctrl: true } }, { label: 'Ctrl+V', code: 'KeyV', mods: { ctrl: true } },
    { label: 'Ctrl+Z', code: 'KeyZ', mods: { ctrl: true } }, { label: 'Ctrl+A', code: 'KeyA', mods: { ctrl: true } },
  ];

  // One-shot modifiers of the keypad, cleared after the next key.
  class OneShotMods {
    constructor() {
      this.state = { ctrl: false, alt: false, shift: false };
    }
    toggle(m) {
      this.state[m] = !this.state[m];
    }
    // The modifiers for a key (merged with extra ones), then cleared.
    take(extra = {}) {
      const m = {
        ctrl: this.state.ctrl || !!extra.ctrl,
        alt: this.state.alt || !!extra.alt,
        shift: this.state.shift || !!extra.shift,
      };
      this.state = { ctrl: false, alt: false, shift: false };
      return m;
    }
  }

  // The text field of input methods: it takes the focus while the desktop
  // has it, so input methods, dead keys and character pickers have somewhere
  // to write, and sits beside the mouse pointer (the host's text caret is
  // not known), where they show their windows. What they commit goes to
  // commit(text); nothing goes while composing. The field is invisible but
  // for what is being composed.
  class ImeField {
    constructor(el, stage, commit) {
      this.el = el;
      this.stage = stage;
      this.composing = false;
      el.value = '';
      el.addEventListener('compositionstart', () => {
        this.composing = true;
        el.classList.add('composing');
      });
      el.addEventListener('compositionupdate', (e) => {
        el.style.width = `${Math.max(1, [...(e.data || '')].length) * 1.1 + 1.2}em`;
      });
      el.addEventListener('compositionend', (e) => {
        this.composing = false;
        el.classList.remove('composing');
        el.style.width = '';
        el.value = '';
        if (e.data) commit(e.data);
      });
      el.addEventListener('beforeinput', (e) => {
        if (e.isComposing || e.inputType === 'insertCompositionText') return;
        e.preventDefault();
        // Deleting and line breaks come as their keys.
        if (e.inputType === 'insertText' && e.data) commit(e.data);
      });
      // A composition the browser ended without its event leaves no text behind.
      el.addEventListener('blur', () => {
        if (!this.composing) el.value = '';
      });
    }

    // Takes the focus (fromMouse: a mouse press in the stage; else only
    // from no field or a toolbar button, and with a fine pointer, so that a
    // phone's keyboard does not open).
    focus(fromMouse) {
      if (document.activeElement === this.el) return;
      if (!fromMouse) {
        const a = document.activeElement;
        if (a && a !== document.body && a !== document.documentElement && a.tagName !== 'BUTTON') return;
        if (typeof matchMedia === 'function' && !matchMedia('(pointer: fine)').matches) return;
      }
      this.el.focus({ preventScroll: true });
    }

    // Beside the pointer at page point p, inside the stage; it stays put
    // while composing.
    place(p) {
      if (this.composing || !p) return;
      const r = this.stage.getBoundingClientRect();
      const x = Math.max(0, Math.min(r.width - 40, p.x - r.left + IME_OFFSET_X));
      const y = Math.max(0, Math.min(r.height - 40, p.y - r.top + IME_OFFSET_Y));
      this.el.style.left = `${Math.round(x)}px`;
      this.el.style.top = `${Math.round(y)}px`;
    }
  }

  // Moving the view with a mouse where part of the frame lies outside it:
  // the middle button, or the left one with Space held, drags it (a middle
  // press released without moving is a middle click), and a pointer resting
  // near an edge pans towards it, a step an animation frame, until that edge
  // of the frame is in sight.
  // opts: {stage, viewport, enabled(), click(btn, clientX, clientY): a
  //        middle click for the host, edgeMoved(clientX, clientY): the view
  //        moved under the resting pointer}
  class MousePan {
    constructor(opts) {
      this.o = opts;
      this.vp = opts.viewport;
      this.drag = null;  // {btn, x, y, lastX, lastY, moved}
      this.space = null;  // Space held and not sent: {used} once it dragged
      this.pointer = null;  // page point of the pointer over the stage
      this.edgeFrame = 0;
    }

    get dragging() {
      return !!this.drag;
    }

    get spaceHeld() {
      return !!this.space;
    }

    // A press in the stage; true when it starts a drag (nothing for the host).
    press(e) {
      if (!this.vp.canPan()) return false;
      if (e.button === 1) {
        this.drag = { btn: 1, moved: false };
      } else if (e.button === 0 && this.space) {
        this.space.used = true;
        this.drag = { btn: 0, moved: true };
      } else {
        return false;
      }
      Object.assign(this.drag, { x: e.clientX, y: e.clientY, lastX: e.clientX, lastY: e.clientY });
      this.o.stage.classList.add('panning');
      return true;
    }

    move(e) {
      const d = this.drag;
      if (!d) return;
      if (!d.moved && Math.hypot(e.clientX - d.x, e.clientY - d.y) > PAN_SLOP) d.moved = true;
      if (!d.moved) return;
      this.vp.panBy(e.clientX - d.lastX, e.clientY - d.lastY);
      d.lastX = e.clientX;
      d.lastY = e.clientY;
    }

    // A release anywhere in the page; true when it ends a drag.
    release(e) {
      const d = this.drag;
      if (!d || e.button !== d.btn) return false;
      this.drag = null;
      this.o.stage.classList.remove('panning');
      if (!d.moved && this.o.enabled()) this.o.click(d.btn, e.clientX, e.clientY);
      return true;
    }

    // Space pressed alone; true when it is held back for dragging (only
    // where the view can move; a repeat of a Space already sent is a key).
    holdSpace(repeat) {
      if (this.space) return true;
      if (repeat || !this.vp.canPan()) return false;
      this.space = { used: false };
      this.o.stage.classList.add('pan-ready');
      return true;
    }

    // Space released: true when it was held back and dragged nothing, a
    // tap to type.
    endSpace() {
      const s = this.space;
      this.space = null;
      this.o.stage.classList.remove('pan-ready');
      return !!s && !s.used;
    }

    // Another key while Space is held back and has dragged nothing: Space is
    // being typed (true), and goes down first.
    interruptSpace() {
      if (!this.space || this.space.used) return false;
      this.endSpace();
      return true;
    }

    // The page lost the keyboard and mouse: a held Space and a drag end
    // without sending anything (their releases will not come).
    cancel() {
      this.endSpace();
      this.drag = null;
      this.o.stage.classList.remove('panning');
    }

    // The pointer over the stage at page point p, or off it (null).
    pointerAt(p) {
      this.pointer = p;
      this.edgePan();
    }

    edgePan() {
      if (this.edgeFrame || !this.pointer || this.drag || typeof requestAnimationFrame !== 'function') return;
      const step = () => {
        const r = this.o.stage.getBoundingClientRect();
        return this.vp.edgePan(this.pointer.x - r.left, this.pointer.y - r.top);
      };
      const first = step();
      if (!first.dx && !first.dy) return;
      this.edgeFrame = requestAnimationFrame(() => {
        this.edgeFrame = 0;
        if (!this.pointer || this.drag || !this.o.enabled()) return;
        const d = step();
        if (!d.dx && !d.dy) return;
        this.vp.panBy(d.dx, d.dy);
        this.o.edgeMoved(this.pointer.x, this.pointer.y);
        this.edgePan();
      });
    }
  }

  class InputHandler {
    // opts: {stage, canvas, viewport, send(obj), getFrameSize(), onCursorPredict(x, y),
    //        keypad, keyboard elements, onLayoutChange(), imeField (a text
    //        field in the stage that input methods write into)}
    constructor(opts) {
      this.o = opts;
      this.send = opts.send;
      this.vp = opts.viewport;
      this.mods = new OneShotMods();
      this.lastLocalMove = -Infinity;  // no local move yet (0 would be the page's first second)
      this.cursor = { x: 0, y: 0 };  // sub-pixel touch cursor, frame pixels
      this.sentCursor = { x: -1, y: -1 };
      this.touch = null;
      this.lastTapAt = -Infinity;  // no tap yet (0 would make a touch in the page's first moments a double tap)
      this.keyboardPage = 'en';
      this.keyboardShift = false;
      this.repeatTimer = null;
      this.ime = opts.imeField ? new ImeField(opts.imeField, opts.stage, (text) => {
        if (this.enabled) this.send({ type: 'text', text });
      }) : null;
      this.pointer = null;  // the mouse pointer's last page point in the stage
      this.panner = new MousePan({
        stage: opts.stage,
        viewport: this.vp,
        enabled: () => this.enabled,
        click: (btn, x, y) => {
          const p = this.vp.clientToFrame(x, y);
          this.send({ type: 'mouse', x: p.x, y: p.y, btn, action: 'down' });
          this.send({ type: 'mouse', x: p.x, y: p.y, btn, action: 'up' });
        },
        // The host's pointer stays under the mouse while the view moves.
        edgeMoved: (x, y) => {
          const p = this.vp.clientToFrame(x, y);
          this.lastLocalMove = performance.now();
          this.cursor = { x: p.x, y: p.y };
          this.send({ type: 'mouse', x: p.x, y: p.y, btn: 0, action: 'move' });
        },
      });
      this.attachMouse();
      this.attachKeyboard();
      this.attachTouch();
      if (opts.keypad) this.buildKeypad(opts.keypad);
      if (opts.keyboard) this.buildKeyboard(opts.keyboard);
    }

    get enabled() {
      return !this.o.isBlocked || !this.o.isBlocked();
    }

    // ---- mouse and wheel ----------------------------------------------------
    attachMouse() {
      const stage = this.o.stage;
      const at = (e) => this.vp.clientToFrame(e.clientX, e.clientY);
      stage.addEventListener('mousemove', (e) => {
        if (!this.enabled || this.panner.dragging) return;
        const p = at(e);
        this.lastLocalMove = performance.now();
        this.cursor = { x: p.x, y: p.y };
        this.send({ type: 'mouse', x: p.x, y: p.y, btn: 0, action: 'move' });
        this.pointer = { x: e.clientX, y: e.clientY };
        if (this.ime) {
          this.ime.place(this.pointer);
          // The desktop under the mouse takes the keys when no field has them.
          this.ime.focus(false);
        }
        this.panner.pointerAt(this.pointer);
      });
      stage.addEventListener('mouseleave', () => {
        this.pointer = null;
        this.panner.pointerAt(null);
      });
      stage.addEventListener('mousedown', (e) => {
        if (!this.enabled || e.target.closest('.overlay')) return;
        const p = at(e);
        e.preventDefault();
        if (this.ime) this.ime.focus(true);
        if (this.panner.press(e)) return;
        this.pressed = true;
        this.send({ type: 'mouse', x: p.x, y: p.y, btn: e.button, action: 'down' });
      });
      // A drag of the view follows the mouse in the whole page.
      window.addEventListener('mousemove', (e) => this.panner.move(e));
      // Up anywhere in the page, so a drag that leaves the stage still ends.
      window.addEventListener('mouseup', (e) => {
        if (e.button === 3 || e.button === 4) e.preventDefault();  // no back/forward navigation
        if (this.panner.release(e)) return;
        if (!this.enabled || (!this.pressed && !this.o.stage.contains(e.target))) return;
        this.pressed = false;
        const p = at(e);
        this.send({ type: 'mouse', x: p.x, y: p.y, btn: e.button, action: 'up' });
      });
      stage.addEventListener('contextmenu', (e) => e.preventDefault());
      stage.addEventListener('auxclick', (e) => e.preventDefault());
      stage.addEventListener('wheel', (e) => {
        if (!this.enabled) return;
        e.preventDefault();
        if (e.ctrlKey) {
          const r = this.o.stage.getBoundingClientRect();
          this.vp.wheelZoom(e.deltaY, e.clientX - r.left, e.clientY - r.top);
          return;
        }
        let dx = e.deltaX;
        let dy = e.deltaY;
        if (e.deltaMode === 1) (dx *= 40), (dy *= 40);  // lines
        else if (e.deltaMode === 2) (dx *= 400), (dy *= 400);  // pages
        this.send({ type: 'wheel', dx, dy: -dy });
      }, { passive: false });
    }

    // ---- keyboard and paste ------------------------------------------------
    attachKeyboard() {
      const imeEl = this.ime ? this.ime.el : null;
      const typing = (e) => e.target && e.target !== imeEl && (e.target.tagName === 'INPUT' || e.target.tagName === 'TEXTAREA');
      // The browser keeps its own keys (developer tools; reload, tabs and the
      // address bar) unless the keyboard is locked in fullscreen, where
      // everything goes to the host.
      const allowed = (e) => {
        if (this.o.keyboardLocked && this.o.keyboardLocked()) return false;
        return isBrowserShortcut(e);
      };
      // Ctrl+V (or Cmd+V) is left to the browser, whose paste event sends the
      // local clipboard text as "paste"; the host pastes it itself.
      const isPasteKey = (e) => e.code === 'KeyV' && (e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey;
      // Keys typed as text or left to an input method: their key-up is not
      // sent either.
      const asText = new Set();
      // Space alone: held, the left button pans the view; tapped, it is sent.
      const plainSpace = (e) => e.code === 'Space' && !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey;
      const onKey = (action) => (e) => {
        if (!this.enabled || typing(e)) return;
        if (action === 'down' && this.ime) this.ime.focus(false);
        if (isCompositionKey(e)) {
          if (action === 'down') asText.add(e.code);
          else asText.delete(e.code);
          return;
        }
        if (allowed(e)) return;
        if (isPasteKey(e)) return;
        e.preventDefault();
        if (action === 'down' && plainSpace(e) && this.panner.holdSpace(e.repeat)) return;
        if (action === 'up' && e.code === 'Space' && this.panner.spaceHeld) {
          if (this.panner.endSpace()) for (const m of keySequence('Space')) this.send(m);
          return;
        }
        // Another key while Space is held: typing goes on, Space first.
        if (action === 'down' && this.panner.interruptSpace()) {
          this.send({ type: 'key', code: 'Space', action: 'down', shift: false, ctrl: false, alt: false });
        }
        if (action === 'down') {
          const text = textForKeyEvent(e);
          if (text !== null) {
            asText.add(e.code);
            this.send({ type: 'text', text });
            return;
          }
        } else if (asText.delete(e.code)) {
          return;
        }
        this.send({ type: 'key', code: e.code, action, shift: e.shiftKey, ctrl: e.ctrlKey, alt: e.altKey });
      };
      window.addEventListener('keydown', onKey('down'));
      window.addEventListener('keyup', onKey('up'));
      window.addEventListener('blur', () => this.panner.cancel());
      window.addEventListener('paste', (e) => {
        if (!this.enabled || typing(e)) return;
        const text = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
        if (!text) return;
        e.preventDefault();
        this.send({ type: 'paste', text, files: [] });
      });
    }

    // ---- touch -------------------------------------------------------------
    // Puts the touch cursor at (x, y) in frame pixels (where the view
    // starts, or the host's pointer when the host reports it) unless a
    // finger is down or this page moved it a moment ago: a finger then
    // moves the pointer from where the user looks, not from the corner.
    placeTouchCursor(x, y) {
      if (this.touch || performance.now() - this.lastLocalMove < HOST_CURSOR_QUIET_MS) return;
      this.cursor = { x, y };
      this.sentCursor = { x, y };
    }

    moveCursorBy(dx, dy) {
      this.lastLocalMove = performance.now();
      const size = this.o.getFrameSize();
      this.cursor.x = Math.max(0, Math.min(size.w - 1, this.cursor.x + dx / this.vp.zoom));
      this.cursor.y = Math.max(0, Math.min(size.h - 1, this.cursor.y + dy / this.vp.zoom));
      const rx = Math.round(this.cursor.x);
      const ry = Math.round(this.cursor.y);
      if (rx !== this.sentCursor.x || ry !== this.sentCursor.y) {
        this.sentCursor = { x: rx, y: ry };
        this.send({ type: 'mouse', x: rx, y: ry, btn: 0, action: 'move' });
        if (this.o.onCursorPredict) this.o.onCursorPredict(rx, ry);
        this.vp.follow(rx, ry);
      }
    }

    clickAtCursor(btn) {
      const x = Math.round(this.cursor.x);
      const y = Math.round(this.cursor.y);
      this.send({ type: 'mouse', x, y, btn, action: 'down' });
      this.send({ type: 'mouse', x, y, btn, action: 'up' });
    }

    attachTouch() {
      const stage = this.o.stage;
      const mid = (t) => ({ x: (t[0].clientX + t[1].clientX) / 2, y: (t[0].clientY + t[1].clientY) / 2 });
      const dist = (t) => Math.hypot(t[0].clientX - t[1].clientX, t[0].clientY - t[1].clientY);
      stage.addEventListener('touchstart', (e) => {
        if (!this.enabled || e.target.closest('.overlay')) return;
        e.preventDefault();
        const t = e.touches;
        const now = performance.now();
        if (t.length === 1) {
          const dragging = now - this.lastTapAt < DOUBLE_TAP_MS;
          this.touch = { mode: dragging ? 'drag' : 'pending', x: t[0].clientX, y: t[0].clientY,
            lastX: t[0].clientX, lastY: t[0].clientY };
          if (dragging) {
            const x = Math.round(this.cursor.x);
            const y = Math.round(this.cursor.y);
            this.send({ type: 'mouse', x, y, btn: 0, action: 'down' });
          }
        } else if (t.length === 2) {
          if (this.touch && this.touch.mode === 'drag') {
            this.send({ type: 'mouse', x: Math.round(this.cursor.x), y: Math.round(this.cursor.y), btn: 0, action: 'up' });
          }
          const m = mid(t);
          this.touch = { mode: 'two', d0: dist(t), m0: m, lastM: m, lastD: dist(t), acted: false };
        }
      }, { passive: false });
      stage.addEventListener('touchmove', (e) => {
        if (!this.enabled || !this.touch) return;
        e.preventDefault();
        const t = e.touches;
        const s = this.touch;
        if (t.length === 1 && s.mode !== 'two') {
          const x = t[0].clientX;
          const y = t[0].clientY;
          if (s.mode === 'pending' && Math.hypot(x - s.x, y - s.y) > TAP_SLOP) s.mode = 'move';
          if (s.mode === 'move' || s.mode === 'drag') this.moveCursorBy(x - s.lastX, y - s.lastY);
          if (s.mode !== 'pending') (s.lastX = x), (s.lastY = y);
        } else if (t.length === 2 && s.mode === 'two') {
          const m = mid(t);
          const d = dist(t);
          if (!s.gesture) {
            if (Math.abs(d - s.d0) > PINCH_START) s.gesture = 'pinch';
            else if (Math.abs(m.y - s.m0.y) > SCROLL_START) s.gesture = 'scroll';
          }
          const r = stage.getBoundingClientRect();
          if (s.gesture === 'pinch') {
            this.vp.zoomAt(this.vp.zoom * (d / s.lastD), m.x - r.left, m.y - r.top);
            this.vp.panBy(m.x - s.lastM.x, m.y - s.lastM.y);
          } else if (s.gesture === 'scroll') {
            const dy = m.y - s.lastM.y;
            if (dy) this.send({ type: 'wheel', dx: 0, dy: dy * 3 });
          }
          s.lastM = m;
          s.lastD = d;
        }
      }, { passive: false });
      const end = (e) => {
        if (!this.touch) return;
        e.preventDefault();
        const s = this.touch;
        if (s.mode === 'two') {
          if (e.touches.length === 0) {
            if (!s.gesture) this.clickAtCursor(2);
            this.touch = null;
          }
          return;
        }
        if (e.touches.length > 0) return;
        if (s.mode === 'pending') {
          this.clickAtCursor(0);
          this.lastTapAt = performance.now();
        } else if (s.mode === 'drag') {
          this.send({ type: 'mouse', x: Math.round(this.cursor.x), y: Math.round(this.cursor.y), btn: 0, action: 'up' });
          this.lastTapAt = -Infinity;
        } else {
          this.lastTapAt = -Infinity;
        }
        this.touch = null;
      };
      stage.addEventListener('touchend', end, { passive: false });
      stage.addEventListener('touchcancel', end, { passive: false });
    }

    // ---- keypad ------------------------------------------------------------
    sendKey(code, extraMods) {
      for (const m of keySequence(code, this.mods.take(extraMods))) this.send(m);
      this.refreshModButtons();
    }

    refreshModButtons() {
      if (!this.modButtons) return;
      for (const [m, b] of Object.entries(this.modButtons)) b.classList.toggle('active', this.mods.state[m]);
    }

    keyButton(label, onPress, opts = {}) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = label;
      b.className = 'vkey' + (opts.cls ? ' ' + opts.cls : '');
      const stop = () => {
        clearTimeout(this.repeatTimer);
        clearInterval(this.repeatTimer);
        this.repeatTimer = null;
      };
      b.addEventListener('pointerdown', (e) => {
        e.preventDefault();
        stop();
        onPress();
        if (opts.repeat) {
          this.repeatTimer = setTimeout(() => {
            this.repeatTimer = setInterval(onPress, REPEAT_EVERY);
          }, REPEAT_DELAY);
        }
      });
      for (const ev of ['pointerup', 'pointerleave', 'pointercancel']) b.addEventListener(ev, stop);
      return b;
    }

    buildKeypad(el) {
      el.textContent = '';
      const main = document.createElement('div');
      main.className = 'keypad-row';
      const extra = document.createElement('div');
      extra.className = 'keypad-row keypad-extra hidden';
      this.modButtons = {};
      for (const k of KEYPAD_MAIN) {
        let b;
        if (k.mod) {
          b = this.keyButton(k.label, () => {
            this.mods.toggle(k.mod);
            this.refreshModButtons();
          }, { cls: 'mod' });
          b.dataset.mod = k.mod;
          this.modButtons[k.mod] = b;
        } else if (k.extra) {
          b = this.keyButton(k.label, () => {
            extra.classList.toggle('hidden');
            if (this.o.onLayoutChange) this.o.onLayoutChange();
          });
          b.dataset.extra = '1';
        } else {
          b = this.keyButton(k.label, () => this.sendKey(k.code), { repeat: true });
          b.dataset.code = k.code;
        }
        main.appendChild(b);
      }
      for (const k of KEYPAD_EXTRA) {
        const b = this.keyButton(k.label, () => this.sendKey(k.code, k.mods), { repeat: !k.mods });
        b.dataset.code = k.code;
        extra.appendChild(b);
      }
      el.appendChild(main);
      el.appendChild(extra);
    }

    // ---- virtual keyboard --------------------------------------------------
    setImeHangul(hangul) {
      this.keyboardPage = hangul ? 'ko' : 'en';
      this.renderKeyboard();
    }

    typeChar(ch, shift) {
      if (TEXT_ONLY.has(ch)) {
        this.send({ type: 'text', text: ch });
        this.mods.take();
        this.refreshModButtons();
        return;
      }
      const k = keyForChar(ch);
      if (!k) {
        this.send({ type: 'text', text: ch });
        return;
      }
      this.sendKey(k.code, { shift: k.shift || shift });
    }

    buildKeyboard(el) {
      this.keyboardEl = el;
      this.renderKeyboard();
    }

    renderKeyboard() {
      const el = this.keyboardEl;
      if (!el) return;
      el.textContent = '';
      const page = this.keyboardPage;
      const row = (cls) => {
        const r = document.createElement('div');
        r.className = 'kb-row' + (cls ? ' ' + cls : '');
        el.appendChild(r);
        return r;
      };
      const shifted = this.keyboardShift;
      if (page === 'en' || page === 'ko') {
        LETTER_ROWS.forEach((letters, i) => {
          const r = row();
          if (i === 2) {
            const sh = this.keyButton('⇧', () => {
              this.keyboardShift = !this.keyboardShift;
              this.renderKeyboard();
            }, { cls: 'wide' + (shifted ? ' active' : '') });
            sh.dataset.role = 'shift';
            r.appendChild(sh);
          }
          for (const l of letters) {
            let label = shifted ? l.toUpperCase() : l;
            if (page === 'ko') label = (shifted && KO_SHIFT[l]) || KO[l];
            const b = this.keyButton(label, () => {
              this.sendKey('Key' + l.toUpperCase(), { shift: shifted });
              if (this.keyboardShift) {
                this.keyboardShift = false;
                this.renderKeyboard();
              }
            }, { repeat: true });
            b.dataset.code = 'Key' + l.toUpperCase();
            r.appendChild(b);
          }
          if (i === 2) r.appendChild(this.keyButton('⌫', () => this.sendKey('Backspace'), { cls: 'wide', repeat: true }));
        });
      } else {
        const rows = page === 'num' ? NUMBER_ROWS : SYMBOL_ROWS;
        rows.forEach((chars, i) => {
          const r = row();
          if (i === 2) {
            const other = page === 'num' ? 'sym' : 'num';
            r.appendChild(this.keyButton(page === 'num' ? '#+=' : '123', () => {
              this.keyboardPage = other;
              this.renderKeyboard();
            }, { cls: 'wide' }));
          }
          for (const ch of chars) {
            const b = this.keyButton(ch, () => this.typeChar(ch, false), { repeat: true });
            b.dataset.char = ch;
            r.appendChild(b);
          }
          if (i === 2) r.appendChild(this.keyButton('⌫', () => this.sendKey('Backspace'), { cls: 'wide', repeat: true }));
        });
      }
      const last = row('kb-bottom');
      const letterPage = page === 'en' || page === 'ko';
      last.appendChild(this.keyButton(letterPage ? '123' : (this.lastLetterPage === 'ko' ? '한' : 'ABC'), () => {
        if (letterPage) {
          this.lastLetterPage = page;
          this.keyboardPage = 'num';
        } else {
          this.keyboardPage = this.lastLetterPage || 'en';
        }
        this.renderKeyboard();
      }, { cls: 'wide' }));
      const ime = this.keyButton('한/영', () => {
        this.send({ type: 'key', code: 'HangulMode', action: 'down', shift: false, ctrl: false, alt: false });
      }, { cls: 'wide' });
      ime.dataset.role = 'hangul';
      last.appendChild(ime);
      last.appendChild(this.keyButton('space', () => this.sendKey('Space'), { cls: 'space', repeat: true }));
      last.appendChild(this.keyButton('⏎', () => this.sendKey('Enter'), { cls: 'wide', repeat: true }));
      if (this.o.onLayoutChange) this.o.onLayoutChange();
    }
  }

  const api = { InputHandler, ImeField, MousePan, keySequence, keyForChar, textForKeyEvent, isCompositionKey, isBrowserShortcut, OneShotMods, KEYPAD_MAIN, KEYPAD_EXTRA };
  root.InputHandler = InputHandler;
  root.vormelInput = api;
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
