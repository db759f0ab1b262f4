// The page: wires the connection (connection.js) to the picture, input,
// toolbar, panels and connection banner; layout; service-worker
// registration.
(function () {
  'use strict';

  const HEADER_LEN = 21;
  const TOOLBAR_H = 48;
  const CURSOR_NONE = 0xffff;
  const LOCAL_MOVE_QUIET_MS = 200;

  const $ = (id) => document.getElementById(id);
  const stage = $('stage');
  const canvas = $('screen');

  let askingPassword = null;

  // What the page shows of the host, and counts for the browser tests.
  const state = {
    frameW: 0,
    frameH: 0,
    codec: '',
    mode: 'monitor',
    id: 0,
    monitors: [],
    windows: [],
    lastCursor: null,
    counts: {
      get connects() { return connection.counts.connects; },
      get handshakeFailures() { return connection.counts.handshakeFailures; },
      prompts: 0,
      configs: 0,
      videoFrames: 0,
      downloads: 0,
    },
    get watching() { return watching; },
    get hostCursor() { return hostCursor; },
    // The connection's own, read through here in the console and the
    // browser tests.
    get channel() { return connection.channel; },
    get rtc() { return connection.rtc; },
    get attempt() { return connection.attempt; },
    get reconnectTimer() { return connection.reconnectTimer; },
    get handshakeVersion() { return connection.handshakeVersion; },
  };

  const viewport = new Viewport(stage, canvas);
  // The host's pointer over the picture, once the host sends it.
  const hostCursor = new HostCursor($('host-cursor'), viewport);
  const decoder = new H264Decoder(canvas);
  // Keyframes are only sent when asked for (the decoder paces its asking).
  decoder.onWantKeyframe = () => send({ type: 'request-keyframe' });
  function askKeyframe() {
    decoder.lastKeyAsk = performance.now();
    send({ type: 'request-keyframe' });
  }
  // The decoder's queue delay, rate and drops steer the host's frame rate
  // and bitrate (the host judges every 300 ms).
  setInterval(() => {
    const report = connection.live && decoder.configured ? decoder.takeReport() : null;
    if (report) send(report);
  }, 300);

  const INPUT_TYPES = new Set(['key', 'text', 'mouse', 'mousedelta', 'click', 'wheel', 'paste']);

  // Opened with ?watch, the page watches the live picture beside the live
  // viewer: it acts on nothing and asks only for keyframes.
  const watching = new URLSearchParams(location.search).has('watch');
  document.body.classList.toggle('watching', watching);

  function send(obj) {
    if (watching && !(obj && obj.type === 'request-keyframe')) return false;
    if (connection.live) return connection.send(obj);
    // Input typed while not live is not delivered: the banner says so.
    if (obj && INPUT_TYPES.has(obj.type) && !(obj.type === 'mouse' && obj.action === 'move')) {
      banner.dropped++;
      renderBanner();
    }
    return false;
  }

  // Opened through a Cloud Connect relay as /c/<host ID>, the page reaches
  // its host through the relay's routes under that path.
  const relayBase = (location.pathname.match(/^\/c\/[a-z2-7]{16}(?=\/?$)/) || [''])[0];

  function wsUrl(path) {
    // A page served over https needs wss (mixed content is blocked).
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    return scheme + location.host + relayBase + path;
  }

  // ---- connection -----------------------------------------------------------
  const connection = new Connection({
    url: wsUrl(watching ? '/ws/watch' : '/ws'),
    WebSocket,
    crypto: vormelCrypto,
    askPassword,
    relay: !!relayBase,
    onLive: () => {
      hostCursor.reset();
      // This page draws the host's pointer itself (a watching page sends
      // nothing, and gets it in the picture).
      send({ type: 'cursor-mode', draw: true });
      sound.stream = 'off';
      send({ type: 'list' });
      sequencer.reset();
      if (watching) decoder.requestResync();
    },
    onMessage: handleText,
    onVideo: handleVideo,
    onAudio: (bytes) => player.push(bytes),
    videoPath: (ice) => {
      const rtc = new RTCVideoChannel(send, (data) => handleVideo(new Uint8Array(data)), rtcIceServersFrom(ice),
        (data) => player.push(new Uint8Array(data)));
      rtc.start();
      return rtc;
    },
    onChange: () => {
      if (connection.phase === 'live') banner.dropped = 0;
      else if (sound.live) soundEnded();
      sound.live = connection.phase === 'live';
      renderBanner();
      renderFrozen();
    },
  });

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') connection.retryNow();
  });

  // ---- connection banner ----------------------------------------------------
  // The connection's status (see connection.js), and the input not
  // delivered while it was not live.
  const banner = { dropped: 0, timer: null };

  function secondsSince(t) {
    return Math.max(0, Math.round((Date.now() - t) / 1000));
  }

  function renderBanner() {
    const el = $('conn-banner');
    const text = $('conn-text');
    const action = $('conn-action');
    const status = connection.status;
    const frozenAt = connection.frozenAt;
    const frozen = frozenAt ? ` (화면이 멈춘 지 ${secondsSince(frozenAt)}초)` : '';
    let msg = '';
    let button = '';
    switch (status) {
      case 'connecting': msg = '호스트에 연결하는 중…'; break;
      case 'reconnecting': msg = '연결이 끊어져 다시 연결하는 중…' + frozen; break;
      case 'unreachable': msg = '호스트에 연결할 수 없습니다. 다시 시도하는 중…' + frozen; break;
      case 'wrong-password': msg = '비밀번호가 맞지 않습니다'; button = '다시 시도'; break;
      case 'throttled': msg = throttleText(); break;
      case 'cancelled': msg = '비밀번호 입력을 취소해서 연결하지 않습니다'; button = '다시 시도'; break;
      case 'replaced': msg = '다른 뷰어가 세션을 가져갔습니다'; button = '세션 되찾기'; break;
      default: break;
    }
    if (banner.dropped && status !== 'live') msg += ` · 전달되지 않은 입력 ${banner.dropped}개`;
    el.dataset.state = status;
    el.classList.toggle('hidden', status === 'live');
    text.textContent = msg;
    action.textContent = button;
    action.classList.toggle('hidden', !button);
    // The frozen time counts up while it is shown, and the host's delay down.
    const ticking = (frozenAt && (status === 'reconnecting' || status === 'unreachable')) || status === 'throttled';
    if (ticking && !banner.timer) banner.timer = setInterval(renderBanner, 1000);
    if (!ticking && banner.timer) {
      clearInterval(banner.timer);
      banner.timer = null;
    }
  }

  // A picture shown while the connection is not live is an old one: dimmed.
  function renderFrozen() {
    stage.classList.toggle('frozen', connection.status !== 'live' && state.counts.videoFrames > 0);
  }

  // Seconds until the host answers after wrong passwords (0 when it should
  // have by now).
  function hostWaitSeconds() {
    return Math.max(0, Math.ceil((connection.hostWaitUntil - Date.now()) / 1000));
  }

  // The host holds its answer after wrong passwords in a row: the wait it
  // should take, then the time waited beyond it.
  function throttleText() {
    const left = hostWaitSeconds();
    const why = '비밀번호가 여러 번 틀려서 호스트가 응답을 늦추고 있습니다.';
    if (left > 0) return `${why} 약 ${left}초 뒤에 확인합니다…`;
    return `${why} 호스트의 응답을 기다리는 중… (${secondsSince(connection.sentAt)}초째)`;
  }

  // Reconnects now with the password already known (the banner's button, ↻).
  $('conn-action').addEventListener('click', () => connection.connect());

  // ---- password prompt ------------------------------------------------------
  // Resolves to the typed password, or null when the user cancelled;
  // rejected: the last password typed was wrong.
  function askPassword(rejected) {
    if (askingPassword) return askingPassword;
    state.counts.prompts++;
    const dlg = $('pw-dialog');
    const input = $('pw-input');
    const reason = $('pw-reason');
    // After wrong passwords in a row the host answers the next one only
    // after a while: the prompt says how long, counting down.
    const showReason = () => {
      const left = rejected ? hostWaitSeconds() : 0;
      const why = !rejected ? '' : '비밀번호가 맞지 않습니다. 다시 입력하세요.' +
        (left > 0 ? ` 여러 번 틀려서 호스트가 약 ${left}초 뒤에 다음 비밀번호를 확인합니다.` : '');
      reason.textContent = why;
      reason.classList.toggle('hidden', !why);
      return left > 0;
    };
    const countdown = showReason() ? setInterval(() => {
      if (!showReason()) clearInterval(countdown);
    }, 1000) : null;
    input.value = '';
    askingPassword = new Promise((resolve) => {
      const done = () => {
        dlg.removeEventListener('close', done);
        clearInterval(countdown);
        askingPassword = null;
        resolve(dlg.returnValue === 'ok' ? input.value : null);
      };
      dlg.returnValue = '';
      dlg.addEventListener('close', done);
      dlg.showModal();
      input.focus();
    });
    return askingPassword;
  }

  // ---- control messages -----------------------------------------------------
  // The host's messages the connection leaves to the page (it takes
  // "rtc-answer" and "session-replaced" itself).
  function handleText(msg) {
    switch (msg.type) {
      case 'input-ack':
        stats.ack(msg);
        break;
      case 'config':
        state.counts.configs++;
        state.frameW = msg.w | 0;
        state.frameH = msg.h | 0;
        if (typeof msg.codec === 'string') state.codec = msg.codec;
        if (msg.mode) state.mode = msg.mode;
        if (typeof msg.id === 'number') state.id = msg.id;
        decoder.configure(state.frameW, state.frameH);
        viewport.setFrameSize(state.frameW, state.frameH);
        hostCursor.reset();
        if (state.counts.configs === 1) readableStart();
        updateZoomSlider();
        renderSources();
        soundOffered(msg.audio);
        break;
      case 'audio':
        soundReply(msg);
        break;
      case 'mic':
        mic.handleReply(msg);
        break;
      case 'cursor-shape':
        hostCursor.takeShape(msg);
        break;
      case 'cursor-pos':
        hostCursor.takePosition(msg);
        break;
      case 'monitors':
        state.monitors = Array.isArray(msg.list) ? msg.list : [];
        // After a display change the captured one may have a new place.
        if (typeof msg.active === 'number' && state.mode !== 'window') state.id = msg.active;
        renderSources();
        break;
      case 'windows':
        state.windows = Array.isArray(msg.list) ? msg.list : [];
        renderWindows();
        break;
      case 'ime':
        input.setImeHangul(!!msg.hangul);
        break;
      case 'upload-chooser':
        transfer.handleChooser();
        break;
      case 'file-exists':
        transfer.handleExists(msg);
        break;
      case 'upload-ready':
        transfer.handleReady(msg);
        break;
      case 'upload-complete':
        transfer.handleComplete(msg);
        break;
      case 'error':
        console.warn('host error:', msg.msg);
        if (msg.operation === 'upload') transfer.handleRefused(String(msg.msg || ''));
        // An error of no operation while an upload is saved is its saving's.
        if (!msg.operation) transfer.handleSaveFailed(String(msg.msg || ''));
        if (msg.operation === 'download-selection') clipboard.note(`선택 항목을 받을 수 없습니다: ${msg.msg || ''}`);
        break;
      case 'drag-files':
        clipboard.offerFiles(msg.sessionId, Array.isArray(msg.files) ? msg.files : [], '호스트에서 선택한 항목이 없습니다');
        clipboard.note(msg.sessionId ? '' : '호스트에서 선택한 항목이 없습니다');
        break;
      case 'clipboard':
        clipboard.fromHost(msg);
        break;
      case 'watching':
        showWatching(msg);
        break;
      case 'agent':
        showAgentActing();
        break;
      case 'host-info':
        // The tab says which machine it shows.
        if (typeof msg.name === 'string' && msg.name) document.title = `${msg.name.slice(0, 64)} — Vormel`;
        break;
      default:
        break;  // "hb", "ice", "action-result", the shell replies: nothing to show
    }
  }

  // ---- presence -------------------------------------------------------------
  // A watching page says so and who is live; a live page shows for a few
  // seconds after an agent's last action that the pointer is not its own.
  const AGENT_SHOWN_MS = 3000;
  const presence = { agentTimer: null };

  function showWatching(msg) {
    const who = { viewer: '다른 뷰어', agent: '에이전트', none: '아무도 없음' }[msg.live] || '알 수 없음';
    const badge = $('watch-badge');
    badge.textContent = `지켜보는 중 (조작할 수 없음) · 조작: ${who}`;
    badge.dataset.live = String(msg.live || '');
    badge.classList.remove('hidden');
  }

  function showAgentActing() {
    $('agent-badge').classList.remove('hidden');
    clearTimeout(presence.agentTimer);
    presence.agentTimer = setTimeout(() => $('agent-badge').classList.add('hidden'), AGENT_SHOWN_MS);
  }

  // ---- video ----------------------------------------------------------------
  // Both paths' pictures, back in sequence order (see rtc.js).
  const sequencer = new FrameSequencer({
    deliver: showVideo,
    nack: (seqs) => !!connection.rtc && connection.rtc.nack(seqs),
    askKeyframe,
  });

  function handleVideo(data) {
    if (data.length < HEADER_LEN) return;
    const dv = new DataView(data.buffer, data.byteOffset, data.length);
    sequencer.push(dv.getUint32(17, false), (dv.getUint8(8) & 1) !== 0, data);
  }

  function showVideo(data) {
    const dv = new DataView(data.buffer, data.byteOffset, data.length);
    const ts = Number(dv.getBigUint64(0, false));
    const isKey = (dv.getUint8(8) & 1) !== 0;
    const len = dv.getUint32(9, false);
    const cx = dv.getUint16(13, false);
    const cy = dv.getUint16(15, false);
    if (len > data.length - HEADER_LEN) return;
    state.counts.videoFrames++;
    stats.bytes += data.length;
    decoder.decode(data.subarray(HEADER_LEN, HEADER_LEN + len), isKey, ts, dv.getUint32(17, false));
    if (cx === CURSOR_NONE || cy === CURSOR_NONE) {
      decoder.setCursor(null);
      return;
    }
    decoder.setCursor(cx, cy);
    const moved = !state.lastCursor || state.lastCursor.x !== cx || state.lastCursor.y !== cy;
    state.lastCursor = { x: cx, y: cy };
    input.placeTouchCursor(cx, cy);
    if (moved && performance.now() - input.lastLocalMove > LOCAL_MOVE_QUIET_MS) viewport.follow(cx, cy);
  }

  // ---- sound ----------------------------------------------------------------
  // The host's sound plays once the page had a user gesture (the browser's
  // rule; the password dialog counts): until then the speaker shows it
  // muted. The page asks for it ("audio-start") when the host's "config"
  // offers it. The speaker button mutes, the slider beside it sets the
  // volume (both remembered). The microphone is off until the viewer turns
  // it on, for this session only (audio.js).
  const SOUND_NOTE_MS = 6000;
  // The buttons' pictures (drawn, so that no emoji font is needed).
  const svg = (body) => `<svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" fill="none" stroke="currentColor" ` +
    `stroke-width="2" stroke-linecap="round" stroke-linejoin="round">${body}</svg>`;
  const SPEAKER = '<path d="M3 9h4l5-4v14l-5-4H3z" fill="currentColor"/>';
  const ICONS = {
    speakerOn: svg(`${SPEAKER}<path d="M15.5 9a4 4 0 0 1 0 6M18 6.5a7.5 7.5 0 0 1 0 11"/>`),
    speakerOff: svg(`${SPEAKER}<path d="M16 9.5l5 5M21 9.5l-5 5"/>`),
    mic: svg('<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M6 11a6 6 0 0 0 12 0M12 17v4M9 21h6"/>'),
  };
  const sound = {
    live: false,
    offered: false,  // the host's latest "config" offers sound
    stream: 'off',  // the host's stream: off, asked, on, unavailable
    reason: '',  // why the host sends none
    startedBy: null,  // what the first gesture touched
    noteTimer: null,
  };
  const player = new vormelAudio.AudioPlayer({
    onChange: () => renderSound(),
    onHold: (ms) => (decoder.holdMs = ms),
  });
  decoder.onShown = (captureUs, at) => player.videoShown(captureUs, performance.timeOrigin + at);
  const mic = new vormelAudio.Microphone({
    player,
    control: send,
    // On the session: the host takes the microphone only there.
    sendPacket: (bytes) => connection.sendAudio(bytes),
    onChange: () => renderMic(),
  });
  try {
    const v = localStorage.getItem('vormel.volume');
    if (v !== null && Number.isFinite(Number(v))) player.volume = Math.min(1, Math.max(0, Number(v)));
    player.muted = localStorage.getItem('vormel.muted') === '1';
  } catch (e) {
    // no storage: full volume, not muted
  }
  $('volume').value = String(Math.round(player.volume * 100));

  const GESTURES = ['pointerdown', 'keydown', 'touchend'];
  function firstGesture(e) {
    if (e.type === 'keydown' && e.key === 'Escape') return;  // gives the page no activation
    for (const t of GESTURES) window.removeEventListener(t, firstGesture, true);
    sound.startedBy = e.target;
    player.start();
  }
  for (const t of GESTURES) window.addEventListener(t, firstGesture, true);

  function soundOffered(audio) {
    if (typeof audio !== 'boolean') return;
    sound.offered = audio;
    if (audio && (sound.stream === 'off' || sound.stream === 'unavailable') && !watching) {
      // A new stream's packets number from 1 again.
      player.reset();
      if (send({ type: 'audio-start' })) sound.stream = 'asked';
    }
    renderSound();
  }

  function soundReply(msg) {
    if (msg.state === 'on') sound.stream = 'on';
    else if (msg.state === 'off') sound.stream = 'off';
    else if (msg.state === 'unavailable') {
      sound.stream = 'unavailable';
      sound.reason = typeof msg.reason === 'string' ? msg.reason : '';
    }
    renderSound();
  }

  // The session ended: its sound and microphone with it.
  function soundEnded() {
    sound.stream = 'off';
    mic.stop(false);
    player.reset();
    renderSound();
  }

  function soundNote(text) {
    const el = $('sound-note');
    el.textContent = text;
    el.classList.toggle('hidden', !text);
    clearTimeout(sound.noteTimer);
    if (text) sound.noteTimer = setTimeout(() => el.classList.add('hidden'), SOUND_NOTE_MS);
  }
  $('sound-note').addEventListener('click', () => soundNote(''));

  // What the speaker shows: 'on', 'muted' (by the viewer), 'waiting' (no
  // gesture yet), 'none' (the host sends no sound) or 'unsupported'.
  function speakerState() {
    if (player.state === 'unsupported' || player.state === 'failed') return 'unsupported';
    if (sound.live && (!sound.offered || sound.stream === 'unavailable')) return 'none';
    if (player.state !== 'running') return 'waiting';
    return player.muted ? 'muted' : 'on';
  }

  function renderSound() {
    const st = speakerState();
    const b = $('btn-speaker');
    const titles = {
      on: '소리 켜짐 · 누르면 음소거',
      muted: '음소거됨 · 누르면 소리 켜기',
      waiting: '소리 꺼짐 · 누르면 소리 켜기',
      none: '호스트가 소리를 보내지 않습니다' + (sound.reason ? ` (${sound.reason})` : ''),
      unsupported: '이 브라우저에서는 소리를 재생할 수 없습니다',
    };
    b.dataset.state = st;
    b.innerHTML = st === 'on' ? ICONS.speakerOn : ICONS.speakerOff;
    b.title = titles[st];
    b.setAttribute('aria-label', st === 'on' ? '음소거' : '소리');
    b.setAttribute('aria-pressed', String(st !== 'on'));
    b.classList.toggle('off', st !== 'on');
    $('volume').disabled = st === 'unsupported';
  }

  $('btn-speaker').addEventListener('click', (e) => {
    // The click that started the sound only starts it.
    const starting = sound.startedBy && e.currentTarget.contains(sound.startedBy);
    sound.startedBy = null;
    const st = speakerState();
    if (st === 'unsupported') {
      soundNote(player.state === 'failed' ? `소리를 켤 수 없습니다: ${player.lastError}` : '이 브라우저에서는 소리를 재생할 수 없습니다 (WebCodecs AudioDecoder가 없습니다)');
      return;
    }
    if (st === 'none') soundNote($('btn-speaker').title);
    if (player.state !== 'running') {
      player.start();
      player.setMuted(false);
    } else if (!starting) {
      player.setMuted(!player.muted);
    }
    try {
      localStorage.setItem('vormel.muted', player.muted ? '1' : '0');
    } catch (err) {
      // not remembered
    }
  });
  $('volume').addEventListener('input', () => {
    player.setVolume(Number($('volume').value) / 100);
    if (player.muted && player.volume > 0) player.setMuted(false);
    try {
      localStorage.setItem('vormel.volume', String(player.volume));
      localStorage.setItem('vormel.muted', player.muted ? '1' : '0');
    } catch (err) {
      // not remembered
    }
  });

  function renderMic() {
    const b = $('btn-mic');
    const titles = {
      off: '마이크 켜기 (이 세션에서만)',
      asking: '호스트에 마이크를 요청하는 중…',
      opening: '브라우저에 마이크를 요청하는 중…',
      on: '마이크 켜짐 · 누르면 끕니다',
      refused: '마이크를 쓸 수 없습니다' + (mic.reason ? `: ${mic.reason}` : ''),
      unsupported: '이 브라우저에서는 마이크를 보낼 수 없습니다',
    };
    b.dataset.state = mic.state;
    b.title = titles[mic.state] || '';
    b.classList.toggle('active', mic.state === 'on');
    b.setAttribute('aria-pressed', String(mic.state === 'on'));
    if (mic.state === 'refused') soundNote(b.title);
  }
  $('btn-mic').addEventListener('click', () => {
    if (mic.state === 'unsupported') {
      soundNote('이 브라우저에서는 마이크를 보낼 수 없습니다 (WebCodecs AudioEncoder가 없습니다)');
      return;
    }
    mic.toggle();
  });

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
    fold.measure();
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
  $('btn-reload').addEventListener('click', () => connection.connect());
  // ---- clipboard panel ------------------------------------------------------
  // The host's clipboard (text, an image as a thumbnail) is shown as it
  // changes and written to this device's clipboard where the browser allows
  // it (a page with focus and the permission; an image as image/png); text
  // typed or pasted into the panel, and an image pasted there or found on
  // this device's clipboard, go to the host's clipboard, and "send and
  // paste" also pastes where the host's focus is. An image pasted on the
  // picture goes to the host's clipboard and is pasted there.
  // How to reach the transfer path ("/ws/transfer"): uploads and downloads.
  const downloads = {
    transferUrl: () => wsUrl('/ws/transfer'),
    getPassword: () => connection.password || '',
    handshakeVersion: () => connection.handshakeVersion,
  };
  // What the host takes as a clipboard image (clipboard-set "image"): a PNG
  // of at most 10 MiB and 64 million pixels.
  const CLIP_IMAGE_CAP = 10485760;
  const CLIP_PIXEL_CAP = 64000000;
  const PNG_MAGIC = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  const clipImages = {
    // Width and height from a PNG's header; null when bytes are no PNG.
    pngSize(bytes) {
      if (bytes.length < 24 || PNG_MAGIC.some((b, i) => bytes[i] !== b)) return null;
      const dv = new DataView(bytes.buffer, bytes.byteOffset, 24);
      return { w: dv.getUint32(16, false), h: dv.getUint32(20, false) };
    },
    toBase64(bytes) {
      let bin = '';
      for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      return btoa(bin);
    },
    fromBase64(text) {
      const bin = atob(text);
      const out = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
      return out;
    },
    // The PNG bytes of an image blob, within the host's caps: a PNG as it
    // is, any other image the browser decodes drawn again as PNG. Rejects
    // with the reason in the page's words.
    async png(blob) {
      let bytes = new Uint8Array(await blob.arrayBuffer());
      let size = this.pngSize(bytes);
      if (!size) {
        let bmp;
        try {
          bmp = await createImageBitmap(blob);
        } catch (e) {
          throw new Error('이 브라우저가 읽을 수 없는 이미지입니다');
        }
        if (bmp.width * bmp.height > CLIP_PIXEL_CAP) throw new Error(`이미지가 너무 큽니다 (${bmp.width}×${bmp.height})`);
        const c = document.createElement('canvas');
        c.width = bmp.width;
        c.height = bmp.height;
        c.getContext('2d').drawImage(bmp, 0, 0);
        bmp.close();
        const out = await new Promise((resolve) => c.toBlob(resolve, 'image/png'));
        if (!out) throw new Error('이미지를 PNG로 바꾸지 못했습니다');
        bytes = new Uint8Array(await out.arrayBuffer());
        size = this.pngSize(bytes);
      }
      if (size.w * size.h > CLIP_PIXEL_CAP) throw new Error(`이미지가 너무 큽니다 (${size.w}×${size.h})`);
      if (bytes.length > CLIP_IMAGE_CAP) {
        throw new Error(`이미지가 너무 큽니다 (${vormelDownloads.formatSize(bytes.length)}, 최대 10 MB)`);
      }
      return { bytes, w: size.w, h: size.h };
    },
    // The first image file a paste or drop carries; null for none.
    fileOf(data) {
      if (!data) return null;
      for (const item of Array.from(data.items || [])) {
        if (item.kind === 'file' && /^image\//.test(item.type)) return item.getAsFile();
      }
      return Array.from(data.files || []).find((f) => /^image\//.test(f.type)) || null;
    },
  };
  const clipboard = {
    hostText: '',
    hostImage: null,  // {blob, url, w, h}: the host's clipboard image
    hostImageText: '',  // its Base64, as the host sent it
    outImage: null,  // {bytes, url, w, h}: the image to send to the host
    note(text) {
      $('clip-note').textContent = text;
    },
    // Files the host offers for download (copied on the host, or selected
    // in its file manager): one row each, with a button that fetches the
    // file over the transfer path and hands it to the browser.
    offerFiles(sessionId, files, empty) {
      const list = $('clip-files');
      list.textContent = '';
      if (!sessionId || !files.length) {
        const li = document.createElement('li');
        li.className = 'clip-empty';
        li.textContent = empty;
        list.appendChild(li);
        return;
      }
      files.forEach((f, idx) => {
        const size = Math.max(0, Number(f.size) || 0);
        const li = document.createElement('li');
        const name = document.createElement('span');
        name.className = 'clip-file-name';
        name.textContent = `${f.path} (${vormelDownloads.formatSize(size)})`;
        name.title = String(f.path);
        const status = document.createElement('span');
        status.className = 'clip-file-status';
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'tool clip-download';
        button.textContent = '받기';
        button.addEventListener('click', () => this.download(sessionId, idx, String(f.path), size, button, status));
        li.append(name, status, button);
        list.appendChild(li);
      });
    },
    async download(sessionId, idx, path, size, button, status) {
      button.disabled = true;
      let got = 0;
      status.textContent = '받는 중…';
      try {
        // An empty file has no chunk to ask for.
        const blob = size ? await vormelDownloads.downloadFile(downloads, sessionId, idx, size, (n) => {
          got += n;
          status.textContent = `${Math.floor((100 * got) / size)}%`;
        }) : new Blob([]);
        // A path from a selected folder keeps its folders in the name.
        vormelDownloads.saveBlob(blob, path.split('/').filter(Boolean).join('_') || 'download');
        status.textContent = '받았습니다';
        state.counts.downloads++;
      } catch (e) {
        status.textContent = '실패';
        this.note(`받지 못했습니다: ${path}: ${e && e.message ? e.message : e}`);
      }
      button.disabled = false;
    },
    fromHost(msg) {
      if (Array.isArray(msg.files)) this.offerFiles(msg.sessionId, msg.files, '호스트에서 복사한 파일이 없습니다');
      const text = typeof msg.text === 'string' ? msg.text : '';
      let image = null;
      if (typeof msg.image === 'string' && msg.image) {
        try {
          const bytes = clipImages.fromBase64(msg.image);
          const size = clipImages.pngSize(bytes);
          if (size) image = { blob: new Blob([bytes], { type: 'image/png' }), ...size };
        } catch (e) {
          console.warn('clipboard image:', e && e.message);
        }
      }
      // Text or an image is the host's whole clipboard now; files alone
      // leave what is shown. The value already shown (asked for again when
      // the panel opens) is not written over this device's clipboard again.
      if (!text && !image) return;
      const imageText = image ? msg.image : '';
      if (text === this.hostText && imageText === this.hostImageText) return;
      this.hostImageText = imageText;
      this.hostText = text;
      $('clip-host').textContent = text;
      $('clip-host').classList.toggle('hidden', !text && !!image);
      if (this.hostImage) URL.revokeObjectURL(this.hostImage.url);
      this.hostImage = image;
      const img = $('clip-image');
      if (image) {
        image.url = URL.createObjectURL(image.blob);
        img.src = image.url;
        img.title = `${image.w}×${image.h}`;
      } else {
        img.removeAttribute('src');
      }
      img.classList.toggle('hidden', !image);
      $('clip-save-image').classList.toggle('hidden', !image);
      this.copyLocal(false);
    },
    // The host's image onto this device's clipboard as image/png (with its
    // text beside it), where the browser can.
    copyImageLocal(asked) {
      const canWrite = navigator.clipboard && navigator.clipboard.write && typeof ClipboardItem === 'function' &&
        (!ClipboardItem.supports || ClipboardItem.supports('image/png'));
      if (!canWrite) {
        if (asked) this.note('이 브라우저는 클립보드에 이미지를 넣을 수 없습니다. "이미지 저장"으로 받으세요.');
        return;
      }
      const items = { 'image/png': this.hostImage.blob };
      if (this.hostText) items['text/plain'] = new Blob([this.hostText], { type: 'text/plain' });
      const image = this.hostImage;
      navigator.clipboard.write([new ClipboardItem(items)]).then(
        () => {
          image.local = true;
          this.note('호스트 클립보드의 이미지를 이 기기에 복사했습니다');
        },
        () => {
          if (asked) this.note('브라우저가 클립보드에 이미지를 넣지 못하게 했습니다. "이미지 저장"으로 받으세요.');
        });
    },
    saveImage() {
      if (!this.hostImage) return;
      const stamp = new Date().toISOString().replace(/[-:]/g, '').replace(/\..*$/, '').replace('T', '-');
      vormelDownloads.saveBlob(this.hostImage.blob, `clipboard-${stamp}.png`);
    },
    // An image for the host: shown in the panel until sent, or (paste)
    // sent at once and pasted where the host's focus is.
    async takeImage(blob, paste, text = '') {
      let png;
      try {
        png = await clipImages.png(blob);
      } catch (e) {
        this.note(`이미지를 보내지 못했습니다: ${e.message}`);
        return false;
      }
      if (paste) return this.sendImage(png, text, true);
      this.setOutImage(png);
      return true;
    },
    setOutImage(png) {
      if (this.outImage) URL.revokeObjectURL(this.outImage.url);
      this.outImage = png;
      if (png) png.url = URL.createObjectURL(new Blob([png.bytes], { type: 'image/png' }));
      $('clip-out').classList.toggle('hidden', !png);
      const img = $('clip-out-image');
      if (png) img.src = png.url;
      else img.removeAttribute('src');
      $('clip-out-info').textContent = png ? `${png.w}×${png.h} · ${vormelDownloads.formatSize(png.bytes.length)}` : '';
    },
    sendImage(png, text, paste) {
      const ok = send({ type: 'clipboard-set', text, image: clipImages.toBase64(png.bytes) });
      if (ok && paste) for (const m of vormelInput.keySequence('KeyV', { ctrl: true })) send(m);
      this.note(ok ? (paste ? '이미지를 보내고 붙여 넣었습니다' : '이미지를 호스트 클립보드에 넣었습니다')
        : '연결되지 않아 보내지 못했습니다');
      return ok;
    },
    // This device's clipboard into the panel (opening it is the user
    // gesture reading needs): text into the field when it is empty, an
    // image as the one to send, unless it is the host's own just copied.
    readLocal() {
      const cb = navigator.clipboard;
      if (!cb) return;
      const fillText = (t) => {
        if (t && !$('clip-text').value) $('clip-text').value = t;
      };
      if (!cb.read) {
        if (cb.readText) cb.readText().then(fillText, () => {});
        return;
      }
      cb.read().then(async (items) => {
        for (const item of items) {
          const type = item.types.find((t) => /^image\//.test(t));
          if (type && !this.outImage) {
            const png = await clipImages.png(await item.getType(type)).catch(() => null);
            const own = png && this.hostImage && this.hostImage.local && png.w === this.hostImage.w && png.h === this.hostImage.h;
            if (png && !own) this.setOutImage(png);
          }
          if (item.types.includes('text/plain')) fillText(await (await item.getType('text/plain')).text());
        }
      }, () => {});
    },
    copyLocal(asked) {
      if (this.hostImage) {
        this.copyImageLocal(asked);
        return;
      }
      if (!this.hostText) return;
      if (!navigator.clipboard || !navigator.clipboard.writeText) {
        if (asked) this.note('이 브라우저는 클립보드 쓰기를 허용하지 않습니다. 위 텍스트를 선택해 복사하세요.');
        return;
      }
      navigator.clipboard.writeText(this.hostText).then(
        () => this.note('호스트 클립보드를 이 기기에 복사했습니다'),
        () => {
          if (asked) this.note('브라우저가 클립보드 쓰기를 막았습니다. 위 텍스트를 선택해 복사하세요.');
        });
    },
    sendText(paste) {
      const text = $('clip-text').value;
      if (this.outImage) {
        if (this.sendImage(this.outImage, text, paste)) this.setOutImage(null);
        return;
      }
      if (!text) return;
      const ok = paste ? send({ type: 'paste', text, files: [] }) : send({ type: 'clipboard-set', text });
      this.note(ok ? (paste ? '보내고 붙여 넣었습니다' : '호스트 클립보드에 넣었습니다') : '연결되지 않아 보내지 못했습니다');
    },
  };
  $('btn-clipboard').addEventListener('click', () => {
    const panel = $('clip-panel');
    const on = panel.classList.toggle('hidden') === false;
    $('btn-clipboard').classList.toggle('active', on);
    if (on) {
      send({ type: 'clipboard-request' });
      // Reading this device's clipboard needs a user gesture: this one.
      clipboard.readLocal();
    }
  });
  $('clip-copy').addEventListener('click', () => clipboard.copyLocal(true));
  $('clip-save-image').addEventListener('click', () => clipboard.saveImage());
  $('clip-out-clear').addEventListener('click', () => clipboard.setOutImage(null));
  // An image pasted: into the panel it waits there to be sent; anywhere
  // else but a text field (the picture, the phone keyboard's field) it goes
  // to the host and is pasted. Text is left to the input handler.
  window.addEventListener('paste', (e) => {
    const file = clipImages.fileOf(e.clipboardData);
    if (!file) return;
    const t = e.target;
    const inPanel = !!(t && t.closest && t.closest('#clip-panel'));
    const field = t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA') && t.id !== 'native-kb';
    if ((!inPanel && field) || $('pw-dialog').open) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    clipboard.takeImage(file, !inPanel, e.clipboardData.getData('text/plain'));
  }, true);
  $('clip-send').addEventListener('click', () => clipboard.sendText(false));
  $('clip-paste').addEventListener('click', () => clipboard.sendText(true));
  $('clip-selection').addEventListener('click', () => {
    clipboard.note(send({ type: 'drag-query' }) ? '호스트에서 선택한 항목을 찾는 중… (선택 창이 호스트 화면에 뜨면 거기서 고르세요)' : '연결되지 않아 묻지 못했습니다');
  });

  // ---- view: fullscreen, scale, key combinations ----------------------------
  const view = { keyboardLocked: false, oneToOne: false, fullscreenChanges: 0, keysNotes: 0, noteTimer: null };
  async function toggleFullscreen() {
    if (document.fullscreenElement) {
      await document.exitFullscreen().catch(() => {});
      return;
    }
    try {
      await document.documentElement.requestFullscreen({ navigationUI: 'hide' });
    } catch (e) {
      console.warn('fullscreen:', e && e.message);
    }
  }
  document.addEventListener('fullscreenchange', async () => {
    const on = !!document.fullscreenElement;
    $('btn-fullscreen').classList.toggle('active', on);
    // In fullscreen the keyboard is locked where the browser can: every key,
    // the browser's own shortcuts too, goes to the host (holding Esc leaves).
    view.keyboardLocked = false;
    if (on && navigator.keyboard && navigator.keyboard.lock) {
      try {
        await navigator.keyboard.lock();
        view.keyboardLocked = true;
      } catch (e) {
        // not granted: the browser keeps its shortcuts
      }
    } else if (!on && navigator.keyboard && navigator.keyboard.unlock) {
      navigator.keyboard.unlock();
    }
    layout();
    if (on) noteFullscreenKeys();
    else $('fs-note').classList.add('hidden');
    view.fullscreenChanges++;
  });
  $('btn-fullscreen').addEventListener('click', toggleFullscreen);
  window.addEventListener('keydown', (e) => {
    if (e.ctrlKey && e.altKey && e.code === 'Enter') {
      e.preventDefault();
      e.stopImmediatePropagation();
      toggleFullscreen();
    }
  }, true);
  window.addEventListener('keyup', (e) => {
    if (e.ctrlKey && e.altKey && e.code === 'Enter') e.stopImmediatePropagation();
  }, true);
  // 1:1 shows host pixels as screen pixels (pan by dragging or the edges);
  // pressed again it scales to fit.
  $('btn-scale').addEventListener('click', () => {
    view.oneToOne = !view.oneToOne;
    $('btn-scale').classList.toggle('active', view.oneToOne);
    const c = state.lastCursor || { x: state.frameW / 2, y: state.frameH / 2 };
    if (view.oneToOne) viewport.centreOn(c.x, c.y, 1 / (window.devicePixelRatio || 1));
    else viewport.fit();
    updateZoomSlider();
  });
  // Fit width fills the width (pan up and down); pressed again it fits the whole picture.
  $('btn-fit-width').addEventListener('click', () => {
    view.oneToOne = false;
    $('btn-scale').classList.remove('active');
    if (viewport.mode === 'width') viewport.fit();
    else viewport.fitWidth();
    updateZoomSlider();
  });
  $('btn-combos').addEventListener('click', () => {
    $('combo-menu').classList.toggle('hidden');
    $('btn-combos').classList.toggle('active', !$('combo-menu').classList.contains('hidden'));
  });
  for (const b of document.querySelectorAll('#combo-menu .combo')) {
    b.addEventListener('click', () => {
      const mods = {};
      for (const m of (b.dataset.mods || '').split(',')) if (m) mods[m] = true;
      for (const m of vormelInput.keySequence(b.dataset.code, mods)) send(m);
      $('combo-menu').classList.add('hidden');
      $('btn-combos').classList.remove('active');
    });
  }

  // Said once (the browser remembers it), on entering fullscreen: with the
  // keyboard locked the browser's own shortcuts go to the host; without the
  // lock they stay the browser's, and the key-combination menu sends them.
  // A touch screen without the lock has no such keys to speak of.
  const FS_NOTE_KEY = 'vormel.fullscreenKeysNoted';
  const FS_NOTE_MS = 8000;
  function noteFullscreenKeys() {
    const kind = view.keyboardLocked ? 'locked' : 'unlocked';
    if (!view.keyboardLocked && coarsePointer()) return;
    let said = [];
    try {
      said = (localStorage.getItem(FS_NOTE_KEY) || '').split(',').filter(Boolean);
      if (said.includes(kind)) return;
      localStorage.setItem(FS_NOTE_KEY, [...said, kind].join(','));
    } catch (e) {
      if (view.keysNotes) return;  // no storage: once per page
    }
    view.keysNotes++;
    const el = $('fs-note');
    el.textContent = view.keyboardLocked
      ? '전체 화면에서는 Ctrl+W, Ctrl+R, Ctrl+L도 호스트로 갑니다. 전체 화면을 나가려면 Esc를 길게 누르세요.'
      : '이 브라우저는 전체 화면에서도 Ctrl+W, Ctrl+R, Ctrl+L을 직접 씁니다. 호스트로 보내려면 ⌘ 키 조합 메뉴를 쓰세요.';
    el.classList.remove('hidden');
    clearTimeout(view.noteTimer);
    view.noteTimer = setTimeout(() => el.classList.add('hidden'), FS_NOTE_MS);
  }
  $('fs-note').addEventListener('click', () => $('fs-note').classList.add('hidden'));

  // ---- small screens: bars that hide, a toolbar that folds ------------------
  // In fullscreen and on a landscape screen of little height the bars give
  // their room to the picture: the stage takes the whole height, and the
  // bars hide after a while without use. They come back over the picture on
  // a tap of the handle at the top edge or when the mouse reaches that edge,
  // and hide again when the picture is touched, the mouse leaves them, or
  // they go unused. An open keyboard keeps its place below the picture.
  const BARS_IDLE_MS = 4000;
  const BARS_LEAVE_MS = 800;
  const BARS_EDGE_PX = 4;
  const SHORT_LANDSCAPE_H = 500;
  const bars = {
    auto: false,  // the bars hide (fullscreen, a short landscape screen)
    shown: true,
    idleMs: BARS_IDLE_MS,
    timer: null,
    leaving: false,  // the short timer runs (the mouse left the bars)
    pointer: '',  // the kind of the last pointer seen: mouse, touch, pen
    counts: { reveals: 0, hides: 0 },
    // Called by layout() with the visible size.
    update(w, h) {
      const auto = !!document.fullscreenElement || (w > h && h <= SHORT_LANDSCAPE_H);
      if (auto === this.auto) return;
      this.auto = auto;
      this.shown = true;
      if (auto) this.arm(this.idleMs);
      else this.disarm();
      this.render();
    },
    // The stage's room below the picture while the bars hide: an open keyboard.
    bottomReserve(keypadH, keyboardH) {
      return $('shell').classList.contains('kb-open') ? keypadH + keyboardH : 0;
    },
    reveal() {
      if (!this.auto) return;
      if (!this.shown) {
        this.shown = true;
        this.counts.reveals++;
        this.render();
      }
      this.arm(this.idleMs);
    },
    // force: the picture was touched or clicked, which hides them at once.
    hide(force) {
      this.disarm();
      if (!this.auto || !this.shown) return;
      // Unused, they do not hide from under an open menu of the toolbar,
      // nor from under the mouse (a finger leaves a stale hover behind).
      const menuOpen = fold.open || !$('combo-menu').classList.contains('hidden') ||
        !$('window-list').classList.contains('hidden');
      const hovered = this.pointer === 'mouse' && ($('toolbar').matches(':hover') || $('bottom').matches(':hover'));
      if (!force && (menuOpen || hovered)) {
        this.arm(this.idleMs);
        return;
      }
      this.shown = false;
      this.counts.hides++;
      fold.setOpen(false);
      this.render();
    },
    arm(ms) {
      this.disarm();
      this.leaving = ms === BARS_LEAVE_MS;
      this.timer = setTimeout(() => this.hide(), ms);
    },
    disarm() {
      clearTimeout(this.timer);
      this.timer = null;
      this.leaving = false;
    },
    render() {
      const shell = $('shell');
      shell.classList.toggle('autohide', this.auto);
      shell.classList.toggle('bars-hidden', this.auto && !this.shown);
      $('bars-handle').classList.toggle('hidden', !this.auto || this.shown);
    },
  };
  $('bars-handle').addEventListener('click', () => bars.reveal());
  // The mouse: the top edge reveals; on the bars (or their menus) they stay,
  // off them they hide soon.
  window.addEventListener('mousemove', (e) => {
    if (!bars.auto) return;
    if (!bars.shown) {
      if (e.clientY <= BARS_EDGE_PX) bars.reveal();
      return;
    }
    const onBars = e.target && e.target.closest && e.target.closest('#toolbar, #bottom, .overlay, #bars-handle');
    if (onBars) {
      if (bars.leaving || !bars.timer) bars.arm(bars.idleMs);
    } else if (!bars.leaving) {
      bars.arm(BARS_LEAVE_MS);
    }
  }, true);
  // A finger or button on the bars keeps them; on the picture it hides them.
  window.addEventListener('pointermove', (e) => (bars.pointer = e.pointerType), true);
  window.addEventListener('pointerdown', (e) => {
    bars.pointer = e.pointerType;
    if (!bars.auto || !bars.shown) return;
    const t = e.target;
    if (t && t.closest && t.closest('#toolbar, #bottom, .overlay, #fs-note')) bars.arm(bars.idleMs);
    else if (t && t.closest && t.closest('#stage')) bars.hide(true);
  }, true);

  // The toolbar folds when it cannot show everything in one row: first the
  // actions go into the ☰ menu (each with its name), then, if the sources
  // still do not fit, the monitor tabs join them at the top of the menu.
  const fold = {
    folded: false,
    tabsFolded: false,
    open: false,
    measure() {
      const bar = $('toolbar');
      const sources = $('sources');
      const actions = $('actions');
      const tabs = $('monitor-tabs');
      if (tabs.parentNode !== sources) sources.appendChild(tabs);
      bar.classList.remove('folded', 'menu-open');
      bar.classList.add('measuring');
      const cs = getComputedStyle(bar);
      const gap = parseFloat(cs.columnGap) || 0;
      const room = bar.clientWidth - (parseFloat(cs.paddingLeft) || 0) - (parseFloat(cs.paddingRight) || 0);
      this.folded = sources.offsetWidth + gap + actions.offsetWidth > room;
      this.tabsFolded = false;
      if (this.folded) {
        bar.classList.add('folded');
        this.tabsFolded = sources.offsetWidth + gap + $('btn-more').offsetWidth > room;
        if (this.tabsFolded) actions.prepend(tabs);
      }
      bar.classList.remove('measuring');
      this.setOpen(this.open);
    },
    setOpen(on) {
      this.open = this.folded && on;
      $('toolbar').classList.toggle('menu-open', this.open);
      $('btn-more').classList.toggle('active', this.open);
      $('btn-more').setAttribute('aria-expanded', String(this.open));
    },
  };
  $('btn-more').addEventListener('click', () => {
    fold.setOpen(!fold.open);
    if (fold.open) {
      $('combo-menu').classList.add('hidden');
      $('btn-combos').classList.remove('active');
      $('window-list').classList.add('hidden');
    }
  });
  // A choice in the menu closes it; so does a press anywhere else.
  $('actions').addEventListener('click', (e) => {
    if (fold.open && e.target.closest('button')) fold.setOpen(false);
  });
  document.addEventListener('pointerdown', (e) => {
    if (fold.open && !(e.target.closest && e.target.closest('#toolbar'))) fold.setOpen(false);
  }, true);

  // A readable start on a phone held upright: the fitted picture would be a
  // fifth of its size, so the first view fills the height (at most 1:1)
  // and centres on the pointer.
  function readableStart() {
    if (!coarsePointer() || viewport.fitZoom >= 0.45 || !state.frameH) return;
    const z = Math.min(1, viewport.viewH / state.frameH);
    if (z <= viewport.fitZoom) return;
    const c = state.lastCursor || { x: state.frameW / 2, y: state.frameH / 2 };
    viewport.centreOn(c.x, c.y, z);
    input.placeTouchCursor(Math.round(c.x), Math.round(c.y));
    updateZoomSlider();
  }

  // ---- connection figures ---------------------------------------------------
  // Frames per second, bitrate, round trip (input-sync to input-ack) and
  // what the preset means, once a second while shown.
  const PRESET_MEANING = { speed: '속도: 지연 최소, 화질 낮음', balance: '밸런스: 지연과 화질 중간',
    quality: '품질: 화질 우선' };
  const stats = {
    bytes: 0,
    lastDrawn: 0,
    lastAt: 0,
    rtt: null,
    syncId: 1 << 20,
    sentAt: new Map(),
    timer: null,
    lines: [],
    ack(msg) {
      const t = this.sentAt.get(msg.id);
      if (t === undefined) return;
      this.sentAt.delete(msg.id);
      this.rtt = performance.now() - t;
    },
    tick() {
      const now = performance.now();
      const secs = this.lastAt ? (now - this.lastAt) / 1000 : 0;
      const drawn = decoder.stats.drawn;
      const fps = secs > 0 ? (drawn - this.lastDrawn) / secs : 0;
      const kbps = secs > 0 ? (this.bytes * 8) / 1000 / secs : 0;
      this.lastAt = now;
      this.lastDrawn = drawn;
      this.bytes = 0;
      const id = ++this.syncId;
      this.sentAt.clear();
      if (send({ type: 'input-sync', id })) this.sentAt.set(id, now);
      this.lines = [
        `${state.frameW}×${state.frameH}  ${fps.toFixed(0)} fps`,
        `${kbps >= 1000 ? (kbps / 1000).toFixed(1) + ' Mbit/s' : kbps.toFixed(0) + ' kbit/s'}`,
        `왕복 ${this.rtt === null ? '-' : this.rtt.toFixed(0) + ' ms'}`,
      ];
      this.checkPath();
      this.render();
    },
    // The figures, the decoder's, the path's and the preset's lines.
    render() {
      const preset = document.querySelector('.preset.active');
      const d = decoder.stats;
      const share = d.received ? ` / 받은 ${d.received} (${((100 * d.dropped) / d.received).toFixed(1)}%)` : '';
      $('stats').textContent = [
        ...this.lines,
        `버린 프레임 ${d.dropped}${share}`,
        `코덱 ${codecName()}`,
        `경로 ${this.pathText()}`,
        this.soundText(),
        PRESET_MEANING[preset ? preset.dataset.preset : ''] || '',
      ].join('\n');
    },
    // Where the pictures came from since the last tick: the data channel
    // (directly or through a TURN server) or the WebSocket, which itself
    // goes through the Cloud Connect relay when the page came that way.
    rtcFrames: 0,
    viaChannel: false,
    turn: null,  // the channel's selected pair is relayed; null: not known yet
    checkPath() {
      const rtc = connection.rtc;
      const n = rtc ? rtc.frames : 0;
      this.viaChannel = !!rtc && rtc.isOpen && n > this.rtcFrames;
      this.rtcFrames = n;
      if (!this.viaChannel) {
        this.turn = null;
        return;
      }
      rtcRelayed(rtc).then((turn) => {
        if (turn === this.turn || connection.rtc !== rtc) return;
        this.turn = turn;
        if (this.timer) this.render();
      });
    },
    // The sound: what it does, its delay, buffer and step with the picture.
    soundText() {
      const st = speakerState();
      const words = { on: '켜짐', muted: '음소거', waiting: '꺼짐', none: '없음', unsupported: '재생 불가' };
      const w = player.worklet;
      if (!w || !w.started || st === 'none') return `소리 ${words[st]}`;
      const d = player.sync;
      const f = (v) => (Number.isFinite(v) ? `${Math.round(v)} ms` : '-');
      const gap = Number.isFinite(d.audioMs) && Number.isFinite(d.videoMs) ? d.videoMs + d.holdMs - d.audioMs : NaN;
      return `소리 ${words[st]} · 지연 ${f(d.audioMs)} · 버퍼 ${f(w.fillMs)} · 영상보다 ${f(gap)} 먼저` +
        (mic.state === 'on' ? ' · 마이크 켜짐' : '');
    },
    pathText() {
      const video = !this.viaChannel ? 'WebSocket' : this.turn ? '데이터 채널 (TURN 중계)' : '데이터 채널';
      return video + (relayBase ? ' · 릴레이 경유' : '');
    },
    toggle() {
      const el = $('stats');
      const on = el.classList.toggle('hidden') === false;
      $('btn-stats').classList.toggle('active', on);
      clearInterval(this.timer);
      this.timer = null;
      if (!on) return;
      this.lastAt = 0;
      this.tick();
      this.timer = setInterval(() => this.tick(), 1000);
    },
  };
  $('btn-stats').addEventListener('click', () => stats.toggle());

  // The stream's codec as the host named it, with the decoder's codec string.
  function codecName() {
    const names = { h264: 'H.264', hevc: 'HEVC' };
    const name = names[state.codec] || state.codec || '-';
    return decoder.config && decoder.config.codec ? `${name} (${decoder.config.codec})` : name;
  }

  // Whether the data channel's selected candidate pair goes through a TURN
  // server (either end a "relay" candidate).
  async function rtcRelayed(rtc) {
    try {
      const report = await rtc.pc.getStats();
      let pair = null;
      report.forEach((r) => {
        if (r.type === 'transport' && r.selectedCandidatePairId) pair = report.get(r.selectedCandidatePairId) || pair;
      });
      if (!pair) report.forEach((r) => {
        if (!pair && r.type === 'candidate-pair' && r.nominated && r.state === 'succeeded') pair = r;
      });
      if (!pair) return null;
      const local = report.get(pair.localCandidateId);
      const remote = report.get(pair.remoteCandidateId);
      return (local && local.candidateType === 'relay') || (remote && remote.candidateType === 'relay');
    } catch (e) {
      return null;
    }
  }

  // ---- the phone's own keyboard ----------------------------------------------
  // A hidden field takes the phone keyboard's input; every character goes
  // to the host as text, and Backspace and Enter as keys.
  const nativeKb = $('native-kb');
  $('btn-native-kb').addEventListener('click', () => {
    nativeKb.value = '';
    nativeKb.focus();
  });
  nativeKb.addEventListener('beforeinput', (e) => {
    if (e.inputType === 'deleteContentBackward') {
      for (const m of vormelInput.keySequence('Backspace')) send(m);
    } else if (e.inputType === 'insertLineBreak' || e.inputType === 'insertParagraph') {
      for (const m of vormelInput.keySequence('Enter')) send(m);
    } else if (typeof e.data === 'string' && e.data && !e.isComposing) {
      send({ type: 'text', text: e.data });
    }
    if (!e.isComposing) e.preventDefault();
  });
  nativeKb.addEventListener('compositionend', (e) => {
    if (e.data) send({ type: 'text', text: e.data });
    nativeKb.value = '';
  });

  // Phones cannot drop files: the upload button picks them.
  $('btn-upload').addEventListener('click', () => $('upload-input').click());
  $('upload-input').addEventListener('change', () => {
    const files = Array.from($('upload-input').files || []);
    $('upload-input').value = '';
    if (files.length) transfer.start(files);
  });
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
    hostCursor.render();
    if (document.activeElement !== zoom) updateZoomSlider();
    $('btn-fit-width').classList.toggle('active', viewport.mode === 'width');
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
    bars.update(w, h);
    fold.measure();
    const keypadH = $('keypad').offsetHeight;
    const keyboardH = $('keyboard').offsetHeight;
    // Bars that hide lie over the picture when they show. Otherwise the
    // whole bottom part (keypad, keyboard, bar, its border and the safe
    // area) is kept clear, so that no row of the stage lies under it.
    const top = bars.auto ? 0 : TOOLBAR_H;
    const bottom = bars.auto ? bars.bottomReserve(keypadH, keyboardH) : $('bottom').offsetHeight;
    stage.style.top = top + 'px';
    stage.style.height = Math.max(0, h - top - bottom) + 'px';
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
    keyboardLocked: () => view.keyboardLocked,
    imeField: $('ime-field'),
  });
  const transfer = new TransferHandler({
    stage,
    panel: $('transfer-panel'),
    send,
    // The transfer path's address and credentials, shared with downloads.
    ...downloads,
    onLayoutChange: () => layout(),
  });

  if (coarsePointer()) $('keypad').classList.remove('hidden');
  $('btn-mic').innerHTML = ICONS.mic;
  renderSound();
  renderMic();
  layout();

  // For diagnostics in the console (and the browser tests).
  window.vormelApp = { state, connection, banner, clipboard, view, bars, fold, stats, decoder, sequencer, viewport, input, transfer, send,
    sound, player, mic,
    get password() { return connection.password; } };

  if ('serviceWorker' in navigator) {
    navigator.serviceWorker.register('/sw.js').catch((e) => console.warn('service worker:', e));
  }
  connection.connect();
})();
