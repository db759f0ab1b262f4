// The page: connection and reconnection, control messages, video dispatch,
// toolbar and layout, service-worker registration.
(function () {
  'use strict';

  const RECONNECT_MS = 2000;
  const HEADER_LEN = 21;
  const TOOLBAR_H = 48;
  const CURSOR_NONE = 0xffff;
  const LOCAL_MOVE_QUIET_MS = 200;

  const $ = (id) => document.getElementById(id);
  const stage = $('stage');
  const canvas = $('screen');

  // The password, kept only in this page's memory (undefined until asked;
  // an empty string is a valid answer).
  let password;
  let askingPassword = null;

  const state = {
    ws: null,  // the live socket (handshake done)
    channel: null,
    rtc: null,
    attempt: null,  // a socket still handshaking
    // Handshake version: 2 until a host ends a version 2 attempt without any
    // answer (it speaks only version 1), then 1 for this page.
    handshakeVersion: 2,
    reconnectTimer: null,
    frameW: 0,
    frameH: 0,
    mode: 'monitor',
    id: 0,
    monitors: [],
    windows: [],
    lastCursor: null,
    counts: { connects: 0, handshakeFailures: 0, prompts: 0, configs: 0, videoFrames: 0 },
  };

  const viewport = new Viewport(stage, canvas);
  const decoder = new H264Decoder(canvas);
  // A decoder that fell behind asks for an early keyframe (at most once a second).
  let lastKeyRequest = 0;
  decoder.onBacklog = () => {
    const now = performance.now();
    if (now - lastKeyRequest < 1000) return;
    lastKeyRequest = now;
    send({ type: 'request-keyframe' });
  };

  function send(obj) {
    const ws = state.ws;
    if (!ws || ws.readyState !== WebSocket.OPEN || !state.channel) return false;
    try {
      ws.send(state.channel.sealText(obj));
      return true;
    } catch (e) {
      console.error('send failed', e);
      return false;
    }
  }

  function wsUrl(path) {
    // A page served over https needs wss (mixed content is blocked).
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    return scheme + location.host + path;
  }

  // ---- password prompt ------------------------------------------------------
  function askPassword() {
    if (askingPassword) return askingPassword;
    state.counts.prompts++;
    const dlg = $('pw-dialog');
    const input = $('pw-input');
    input.value = '';
    askingPassword = new Promise((resolve) => {
      const done = () => {
        dlg.removeEventListener('close', done);
        askingPassword = null;
        resolve(dlg.returnValue === 'ok' ? input.value : '');
      };
      dlg.returnValue = '';
      dlg.addEventListener('close', done);
      dlg.showModal();
      input.focus();
    });
    return askingPassword;
  }

  // ---- connection -----------------------------------------------------------
  function scheduleReconnect() {
    if (state.reconnectTimer) return;
    state.reconnectTimer = setTimeout(() => {
      state.reconnectTimer = null;
      connect();
    }, RECONNECT_MS);
  }

  function connect() {
    if (state.attempt) return;
    let ws;
    try {
      ws = new WebSocket(wsUrl('/ws'));
    } catch (e) {
      console.error('WebSocket failed', e);
      scheduleReconnect();
      return;
    }
    ws.binaryType = 'arraybuffer';
    state.attempt = ws;
    let hs = null;
    let channel = null;
    let live = false;
    let failed = false;
    let usedPassword;

    const endAttempt = () => {
      if (state.attempt === ws) state.attempt = null;
    };
    const handshakeFailed = (err) => {
      if (failed) return;
      failed = true;
      console.warn('handshake failed:', err && err.message ? err.message : err);
      state.counts.handshakeFailures++;
      // Only a remembered password that was really used is forgotten.
      if (!state.ws && password === usedPassword) password = undefined;
      endAttempt();
      try {
        ws.close();
      } catch (e) {
        // closing
      }
    };

    ws.onopen = async () => {
      try {
        if (password === undefined) password = await askPassword();
        usedPassword = password;
        hs = await vormelCrypto.startHandshake(password, state.handshakeVersion);
        if (ws.readyState === WebSocket.OPEN) ws.send(hs.message1);
      } catch (e) {
        handshakeFailed(e);
      }
    };

    // Messages are handled strictly in order: finishing the handshake awaits
    // WebCrypto, and the host's first encrypted message may arrive meanwhile;
    // it must wait for the channel instead of being taken for message 2.
    let inbox = Promise.resolve();
    const receive = async (e) => {
      if (!live) {
        if (!hs || channel) return;
        try {
          channel = await hs.finish(e.data);
          // Version 2: the key confirmation proves the password to the host.
          if (hs.message3) ws.send(hs.message3);
        } catch (err) {
          handshakeFailed(err);
          return;
        }
        becomeLive(ws, channel);
        live = true;
        return;
      }
      let msg;
      try {
        msg = channel.open(e.data);
      } catch (err) {
        console.warn('channel:', err.message);
        ws.close();
        return;
      }
      if (msg.type === vormelCrypto.PLAIN_TEXT) handleText(msg.data);
      else handleVideo(msg.data);
    };
    let answered = false;
    ws.onmessage = (e) => {
      answered = true;
      inbox = inbox.then(() => receive(e)).catch((err) => console.warn('receive:', err && err.message));
    };

    ws.onerror = () => {};
    ws.onclose = () => {
      endAttempt();
      if (hs && hs.version === 2 && !answered && !failed) {
        state.handshakeVersion = 1;
        console.warn('host refused handshake version 2; falling back to version 1 (the password can be tested offline against it)');
      }
      if (state.ws === ws) {
        state.ws = null;
        state.channel = null;
        if (state.rtc) state.rtc.close();
        state.rtc = null;
        scheduleReconnect();
      } else if (!state.ws) {
        scheduleReconnect();
      }
    };
  }

  function becomeLive(ws, channel) {
    const old = state.ws;
    state.ws = ws;
    state.channel = channel;
    if (state.attempt === ws) state.attempt = null;
    if (old && old !== ws) {
      try {
        old.close();
      } catch (e) {
        // closing
      }
    }
    state.counts.connects++;
    send({ type: 'list' });
    if (state.rtc) state.rtc.close();
    state.rtc = new RTCVideoChannel(send, (data) => handleVideo(new Uint8Array(data)));
    state.rtc.start();
  }

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible') return;
    if ((!state.ws || state.ws.readyState !== WebSocket.OPEN) && !state.attempt) {
      clearTimeout(state.reconnectTimer);
      state.reconnectTimer = null;
      connect();
    }
  });

  // ---- control messages -----------------------------------------------------
  function handleText(bytes) {
    let msg;
    try {
      msg = JSON.parse(new TextDecoder().decode(bytes));
    } catch (e) {
      return;
    }
    if (!msg || typeof msg.type !== 'string') return;
    switch (msg.type) {
      case 'config':
        state.counts.configs++;
        state.frameW = msg.w | 0;
        state.frameH = msg.h | 0;
        if (msg.mode) state.mode = msg.mode;
        if (typeof msg.id === 'number') state.id = msg.id;
        decoder.configure(state.frameW, state.frameH);
        viewport.setFrameSize(state.frameW, state.frameH);
        updateZoomSlider();
        renderSources();
        break;
      case 'monitors':
        state.monitors = Array.isArray(msg.list) ? msg.list : [];
        renderSources();
        break;
      case 'windows':
        state.windows = Array.isArray(msg.list) ? msg.list : [];
        renderWindows();
        break;
      case 'ime':
        input.setImeHangul(!!msg.hangul);
        break;
      case 'rtc-answer':
        if (state.rtc) state.rtc.handleAnswer(msg.sdp);
        break;
      case 'upload-ready':
        transfer.handleReady(msg);
        break;
      case 'error':
        console.warn('host error:', msg.msg);
        break;
      default:
        break;  // desktop-switch, clipboard, transfer-progress, hb, ...
    }
  }

  // ---- video ----------------------------------------------------------------
  function handleVideo(data) {
    if (data.length < HEADER_LEN) return;
    const dv = new DataView(data.buffer, data.byteOffset, data.length);
    const ts = Number(dv.getBigUint64(0, false));
    const isKey = (dv.getUint8(8) & 1) !== 0;
    const len = dv.getUint32(9, false);
    const cx = dv.getUint16(13, false);
    const cy = dv.getUint16(15, false);
    if (len > data.length - HEADER_LEN) return;
    state.counts.videoFrames++;
    decoder.decode(data.subarray(HEADER_LEN, HEADER_LEN + len), isKey, ts);
    if (cx === CURSOR_NONE || cy === CURSOR_NONE) {
      decoder.setCursor(null);
      return;
    }
    decoder.setCursor(cx, cy);
    const moved = !state.lastCursor || state.lastCursor.x !== cx || state.lastCursor.y !== cy;
    state.lastCursor = { x: cx, y: cy };
    if (moved && performance.now() - input.lastLocalMove > LOCAL_MOVE_QUIET_MS) viewport.follow(cx, cy);
  }

  // ---- toolbar --------------------------------------------------------------
  function switchTo(mode, id) {
    decoder.requestResync();
    send({ type: 'switch', mode, id });
  }

  function renderSources() {
    const tabs = $('monitor-tabs');
    tabs.textContent = '';
    state.monitors.forEach((m, i) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'tab' + (state.mode === 'monitor' && state.id === m.id ? ' active' : '');
      b.textContent = m.name ? m.name : '모니터 ' + (i + 1);
      b.dataset.id = m.id;
      b.addEventListener('click', () => switchTo('monitor', m.id));
      tabs.appendChild(b);
    });
    $('btn-monitors').classList.toggle('active', state.mode !== 'window');
    $('btn-windows').classList.toggle('active', state.mode === 'window');
  }

  function renderWindows() {
    const list = $('window-list');
    list.textContent = '';
    if (!state.windows.length) {
      const p = document.createElement('div');
      p.className = 'empty';
      p.textContent = '창이 없습니다';
      list.appendChild(p);
    }
    for (const w of state.windows) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'window-item';
      b.textContent = `${w.title || '(제목 없음)'}  ${w.w}×${w.h}`;
      b.dataset.hwnd = w.hwnd;
      b.addEventListener('click', () => {
        list.classList.add('hidden');
        switchTo('window', Number(w.hwnd));
      });
      list.appendChild(b);
    }
  }

  $('btn-monitors').addEventListener('click', () => {
    $('window-list').classList.add('hidden');
    const idx = state.monitors.length ? state.monitors[0].id : 0;
    if (state.mode === 'window') switchTo('monitor', idx);
  });
  $('btn-windows').addEventListener('click', () => {
    const list = $('window-list');
    if (list.classList.contains('hidden')) {
      send({ type: 'list' });
      renderWindows();
    }
    list.classList.toggle('hidden');
  });
  $('btn-reload').addEventListener('click', () => location.reload());
  $('btn-keyboard').addEventListener('click', () => {
    const kb = $('keyboard');
    const on = kb.classList.toggle('hidden') === false;
    $('keypad').classList.toggle('hidden', !on && !coarsePointer());
    $('btn-keyboard').classList.toggle('active', on);
    $('shell').classList.toggle('kb-open', on);
    layout();
  });
  for (const b of document.querySelectorAll('.preset')) {
    b.addEventListener('click', () => {
      for (const o of document.querySelectorAll('.preset')) o.classList.toggle('active', o === b);
      decoder.requestResync();
      send({ type: 'preset', preset: b.dataset.preset });
    });
  }
  const zoom = $('zoom');
  zoom.addEventListener('input', () => viewport.setSlider(Number(zoom.value)));
  function updateZoomSlider() {
    zoom.value = String(Math.round(viewport.zoomToSlider()));
  }
  viewport.onChange = () => {
    if (document.activeElement !== zoom) updateZoomSlider();
  };

  // ---- layout ---------------------------------------------------------------
  function coarsePointer() {
    return window.matchMedia && window.matchMedia('(pointer: coarse)').matches;
  }

  function layout() {
    const vv = window.visualViewport;
    const h = vv ? vv.height : window.innerHeight;
    const w = vv ? vv.width : window.innerWidth;
    const shell = $('shell');
    shell.style.height = h + 'px';
    shell.style.width = w + 'px';
    if (vv) shell.style.transform = `translate(${vv.offsetLeft}px, ${vv.offsetTop}px)`;
    const keypadH = $('keypad').offsetHeight;
    const keyboardH = $('keyboard').offsetHeight;
    const barH = $('bottom-bar').offsetHeight;
    const bottom = Math.max(keypadH + keyboardH + barH, barH);
    stage.style.top = TOOLBAR_H + 'px';
    stage.style.height = Math.max(0, h - TOOLBAR_H - bottom) + 'px';
    viewport.resize(stage.clientWidth, stage.clientHeight);
    updateZoomSlider();
  }
  if (window.visualViewport) {
    window.visualViewport.addEventListener('resize', layout);
    window.visualViewport.addEventListener('scroll', layout);
  }
  window.addEventListener('resize', layout);

  // ---- modules --------------------------------------------------------------
  const input = new InputHandler({
    stage,
    canvas,
    viewport,
    send,
    keypad: $('keypad'),
    keyboard: $('keyboard'),
    getFrameSize: () => ({ w: state.frameW, h: state.frameH }),
    onCursorPredict: (x, y) => decoder.predictCursor(x, y),
    onLayoutChange: () => layout(),
    isBlocked: () => $('pw-dialog').open,
  });
  const transfer = new TransferHandler({
    stage,
    panel: $('transfer-panel'),
    send,
    getPassword: () => password || '',
    handshakeVersion: () => state.handshakeVersion,
    transferUrl: () => wsUrl('/ws/transfer'),
    onLayoutChange: () => layout(),
  });

  if (coarsePointer()) $('keypad').classList.remove('hidden');
  layout();

  // For diagnostics in the console (and the browser tests).
  window.vormelApp = { state, decoder, viewport, input, transfer, send, connect,
    get password() { return password; } };

  if ('serviceWorker' in navigator) {
    navigator.serviceWorker.register('/sw.js').catch((e) => console.warn('service worker:', e));
  }
  connect();
})();
