// Drag-and-drop upload over the simple transfer path: "upload-start" names
// the files, the host answers "upload-ready" with a session and chunk size,
// and every chunk travels on its own "/ws/transfer" connection with its own
// handshake. The panel shows a bar and a chunk grid per file.
//
// Reading, sealing and sending a chunk run in a few dedicated workers (this
// same script, started with `new Worker`): on the page's main thread they
// would keep the browser from pumping the socket's data while the next chunk
// is sealed, and they would share one core. Without workers the page sends
// the chunks itself.
(function (root) {
  'use strict';

  const RETRY_MS = 500;
  const MAX_RETRIES = 3;

  // One chunk on its own connection: handshake, the chunk's header, the
  // sealed bytes, then the host's one reply. job: {url, password,
  // sessionId, file, fileIdx, chunkIdx, offset, size}.
  function sendChunk(job) {
    const crypto = root.vormelCrypto;
    return new Promise((resolve, reject) => {
      let ws;
      let settled = false;
      const fail = (e) => {
        if (settled) return;
        settled = true;
        try {
          ws.close();
        } catch (x) {
          // closing
        }
        reject(e instanceof Error ? e : new Error(String(e)));
      };
      try {
        ws = new WebSocket(job.url);
      } catch (e) {
        fail(e);
        return;
      }
      ws.binaryType = 'arraybuffer';
      let hs = null;
      let channel = null;
      ws.onerror = () => fail(new Error('socket error'));
      ws.onclose = () => fail(new Error('closed before reply'));
      ws.onopen = async () => {
        try {
          hs = await crypto.startHandshake(job.password, job.version || 2);
          ws.send(hs.message1);
        } catch (e) {
          fail(e);
        }
      };
      ws.onmessage = async (e) => {
        try {
          if (!channel) {
            channel = await hs.finish(e.data);
            if (hs.message3) ws.send(hs.message3);
            ws.send(channel.sealText({ sessionId: job.sessionId, fileIdx: job.fileIdx, chunkIdx: job.chunkIdx, direction: 'upload' }));
            const bytes = new Uint8Array(await job.file.slice(job.offset, job.offset + job.size).arrayBuffer());
            ws.send(channel.seal(crypto.PLAIN_BINARY, bytes));
            return;
          }
          const reply = channel.open(e.data);
          let answer = null;
          try {
            answer = JSON.parse(new TextDecoder().decode(reply.data));
          } catch (x) {
            // a reply that is not JSON carries no error
          }
          if (!settled) {
            settled = true;
            ws.close();
            if (answer && answer.error) reject(new Error(String(answer.error)));
            else resolve();
          }
        } catch (err) {
          fail(err);
        }
      };
    });
  }

  // One chunk of a download on its own connection: handshake, the chunk's
  // header, then the chunk itself (one binary message) or the host's error
  // (JSON text). job: {url, password, version, sessionId, fileIdx, chunkIdx}.
  // Resolves to the chunk's bytes.
  function receiveChunk(job) {
    const crypto = root.vormelCrypto;
    return new Promise((resolve, reject) => {
      let ws;
      let settled = false;
      const end = (err, data) => {
        if (settled) return;
        settled = true;
        try {
          ws.close();
        } catch (x) {
          // closing
        }
        if (err) reject(err instanceof Error ? err : new Error(String(err)));
        else resolve(data);
      };
      try {
        ws = new WebSocket(job.url);
      } catch (e) {
        end(e);
        return;
      }
      ws.binaryType = 'arraybuffer';
      let hs = null;
      let channel = null;
      ws.onerror = () => end(new Error('socket error'));
      ws.onclose = () => end(new Error('closed before reply'));
      ws.onopen = async () => {
        try {
          hs = await crypto.startHandshake(job.password, job.version || 2);
          ws.send(hs.message1);
        } catch (e) {
          end(e);
        }
      };
      ws.onmessage = async (e) => {
        try {
          if (!channel) {
            channel = await hs.finish(e.data);
            if (hs.message3) ws.send(hs.message3);
            ws.send(channel.sealText({ sessionId: job.sessionId, fileIdx: job.fileIdx, chunkIdx: job.chunkIdx, direction: 'download' }));
            return;
          }
          const reply = channel.open(e.data);
          if (reply.type === crypto.PLAIN_BINARY) {
            end(null, reply.data);
            return;
          }
          let answer = null;
          try {
            answer = JSON.parse(new TextDecoder().decode(reply.data));
          } catch (x) {
            // not JSON
          }
          end(new Error(answer && answer.error ? String(answer.error) : 'unexpected reply'));
        } catch (err) {
          end(err);
        }
      };
    });
  }

  // The host's download chunk size: every chunk but a file's last is this
  // long.
  const DOWNLOAD_CHUNK = 4194304;
  const DOWNLOAD_PARALLEL = 4;
  // Errors that a retry cannot mend.
  const FINAL_ERRORS = /session not found|invalid fileIdx|file not available|open failed|wrong password|mismatch/i;

  // Fetches one file of a download session whole, a few chunks at a time,
  // each checked for its length. opts: {transferUrl(), getPassword(),
  // handshakeVersion()}; onBytes(n) as chunks arrive. Resolves to a Blob.
  async function downloadFile(opts, sessionId, fileIdx, size, onBytes) {
    const count = Math.ceil(size / DOWNLOAD_CHUNK);
    const parts = new Array(count);
    let next = 0;
    const fetchOne = async (chunkIdx) => {
      const want = Math.min(DOWNLOAD_CHUNK, size - chunkIdx * DOWNLOAD_CHUNK);
      for (let tries = 0; ; tries++) {
        try {
          const data = await receiveChunk({
            url: opts.transferUrl(),
            password: opts.getPassword(),
            version: opts.handshakeVersion ? opts.handshakeVersion() : 2,
            sessionId,
            fileIdx,
            chunkIdx,
          });
          if (data.byteLength !== want) throw new Error(`chunk ${chunkIdx}: ${data.byteLength} bytes, expected ${want}`);
          return data;
        } catch (e) {
          if (tries >= MAX_RETRIES || FINAL_ERRORS.test(e.message)) throw e;
          await new Promise((r) => setTimeout(r, RETRY_MS));
        }
      }
    };
    const lane = async () => {
      while (next < count) {
        const i = next++;
        parts[i] = await fetchOne(i);
        if (onBytes) onBytes(parts[i].byteLength);
      }
    };
    await Promise.all(Array.from({ length: Math.min(DOWNLOAD_PARALLEL, count) }, lane));
    return new Blob(parts);
  }

  // Hands a Blob to the browser as a download named name.
  function saveBlob(blob, name) {
    const a = root.document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = name;
    root.document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  }

  // Worker mode: chunks arrive as messages and their outcome goes back.
  if (typeof WorkerGlobalScope !== 'undefined' && root instanceof WorkerGlobalScope) {
    root.importScripts('sodium.js', 'crypto.js');
    root.onmessage = (e) => {
      const job = e.data;
      sendChunk(job).then(
        () => root.postMessage({ id: job.id, ok: true }),
        (err) => root.postMessage({ id: job.id, ok: false, error: String((err && err.message) || err) }));
    };
    return;
  }

  // The script's own address, for starting it again as a worker.
  const SELF_URL = root.document && root.document.currentScript ? root.document.currentScript.src : '/transfer.js';
  const MAX_WORKERS = 4;

  // A few workers sharing the chunks, fewest in flight first.
  class WorkerPool {
    constructor(url, count) {
      this.workers = [];
      this.pending = new Map();  // id -> {resolve, reject, worker}
      this.nextId = 1;
      this.broken = false;
      for (let i = 0; i < count; i++) {
        const w = new root.Worker(url);
        w.inFlight = 0;
        w.onmessage = (e) => this.settle(e.data);
        w.onerror = (e) => {
          if (e && e.preventDefault) e.preventDefault();
          this.fail(w, new Error('transfer worker failed: ' + ((e && e.message) || 'error')));
        };
        this.workers.push(w);
      }
    }

    send(job) {
      if (this.broken || !this.workers.length) return Promise.reject(new Error('no transfer workers'));
      const w = this.workers.reduce((a, b) => (b.inFlight < a.inFlight ? b : a));
      const id = this.nextId++;
      return new Promise((resolve, reject) => {
        this.pending.set(id, { resolve, reject, worker: w });
        w.inFlight++;
        w.postMessage({ ...job, id });
      });
    }

    settle(m) {
      const p = m && this.pending.get(m.id);
      if (!p) return;
      this.pending.delete(m.id);
      p.worker.inFlight--;
      if (m.ok) p.resolve();
      else p.reject(new Error(m.error || 'chunk failed'));
    }

    // A worker that failed to start or crashed: everything it held fails
    // (and is retried), and the pool stops taking work.
    fail(w, err) {
      this.broken = true;
      for (const [id, p] of this.pending) {
        if (p.worker !== w) continue;
        this.pending.delete(id);
        p.reject(err);
      }
    }

  }

  const PARALLEL = 8;
  const HIDE_AFTER_MS = 3000;
  const REFUSAL_SHOWN_MS = 6000;
  // Where the files went stays in view a while; a host that never says
  // (a session it no longer knows) lets the panel go after a while too.
  const SAVED_SHOWN_MS = 10000;
  const SAVE_ANSWER_MS = 30000;
  // The speed shown is smoothed over a few seconds, and the time left is
  // shown only once a second of sending has been seen.
  const SPEED_SMOOTHING_S = 3;
  const MIN_ESTIMATE_S = 1;

  // All chunks of all files, in order: {fileIdx, chunkIdx, offset, size}.
  function planChunks(sizes, chunkSize) {
    const out = [];
    const step = Math.max(1, chunkSize | 0);
    sizes.forEach((size, fileIdx) => {
      const n = Math.max(1, Math.ceil(size / step));
      for (let c = 0; c < n; c++) {
        out.push({ fileIdx, chunkIdx: c, offset: c * step, size: Math.min(step, size - c * step) });
      }
    });
    return out;
  }

  function formatSize(n) {
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
    if (n < 1024 * 1024 * 1024) return (n / 1024 / 1024).toFixed(1) + ' MB';
    return (n / 1024 / 1024 / 1024).toFixed(2) + ' GB';
  }

  // The host's refusals in the page's words; anything else as the host put it.
  const REFUSALS = [
    [/no valid destination folder selected/, '저장할 폴더를 고르지 않았습니다'],
    [/already waiting for a destination/, '다른 업로드가 폴더 선택이나 확인을 기다리고 있습니다'],
    [/selection ended: context deadline/, '폴더를 고르는 시간(5분)이 지났습니다'],
    [/cancelled while waiting for a conflict/, '같은 이름의 파일에 대한 답을 기다리다 취소되었습니다'],
  ];
  function refusalText(reason) {
    for (const [re, text] of REFUSALS) if (re.test(reason)) return text;
    return reason;
  }

  function formatDuration(sec) {
    if (!isFinite(sec)) return '-';
    sec = Math.max(0, Math.round(sec));
    const m = Math.floor(sec / 60);
    const s = sec % 60;
    return m ? `${m}분 ${s}초` : `${s}초`;
  }

  class TransferHandler {
    // opts: {stage, panel, send(obj), getPassword() -> string, transferUrl() -> string}
    constructor(opts) {
      this.o = opts;
      this.files = [];
      this.chunks = [];
      this.active = false;
      this.renderQueued = false;
      const stage = opts.stage;
      stage.addEventListener('dragover', (e) => {
        e.preventDefault();
        if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
      });
      // The host's question about a file that is already in the folder.
      const q = opts.panel && opts.panel.querySelector('.transfer-question');
      if (q) {
        for (const b of q.querySelectorAll('button[data-action]')) {
          b.addEventListener('click', () => this.answer(b.dataset.action));
        }
      }
      stage.addEventListener('drop', (e) => {
        e.preventDefault();
        const list = e.dataTransfer ? Array.from(e.dataTransfer.files || []) : [];
        if (list.length) this.start(list);
      });
    }

    start(files) {
      if (this.active) return;
      this.files = files;
      this.chunks = [];
      this.active = true;
      this.refusal = '';
      // What the host has said of this upload: its chooser is open, the
      // folder the files go to, and once saved how many went there.
      this.chooser = false;
      this.destDir = '';
      this.saving = false;
      this.saved = null;
      this.saveError = '';
      this.question = null;
      clearTimeout(this.hideTimer);
      // The host names an upload by "path"; the page only knows file names.
      this.o.send({ type: 'upload-start', files: files.map((f) => ({ name: f.name, path: f.name, size: f.size })) });
      this.show(true);
      this.render();
    }

    // The host opened its folder chooser for this upload: on its own
    // screen, which a viewer on a phone may not be looking at.
    handleChooser() {
      if (!this.active || this.chunks.length) return;
      this.chooser = true;
      this.render();
    }

    // The folder already holds a file of this name ("file-exists":
    // sessionId, path, existingSize, newSize): the host waits for an answer
    // (30 s, then it skips the file).
    handleExists(msg) {
      if (!this.active || this.chunks.length || !msg || !msg.sessionId) return;
      this.chooser = false;
      this.question = { sessionId: String(msg.sessionId), path: String(msg.path || ''),
        existing: Math.max(0, Number(msg.existingSize) || 0), size: Math.max(0, Number(msg.newSize) || 0) };
      this.render();
    }

    answer(action) {
      const q = this.question;
      if (!q) return;
      this.question = null;
      this.o.send({ type: 'file-exists-response', sessionId: q.sessionId, path: q.path, action });
      this.render();
    }

    handleReady(msg) {
      if (!this.active || !msg || !msg.sessionId) return;
      this.sessionId = msg.sessionId;
      this.chooser = false;
      this.question = null;
      this.destDir = typeof msg.destDir === 'string' ? msg.destDir : '';
      const chunkSize = msg.chunkSize > 0 ? msg.chunkSize : 1024 * 1024;
      this.chunks = planChunks(this.files.map((f) => f.size), chunkSize).map((c) => ({ ...c, state: 'waiting', tries: 0 }));
      this.next = 0;
      this.running = 0;
      this.doneBytes = 0;
      this.totalBytes = this.files.reduce((a, f) => a + f.size, 0);
      this.startedAt = performance.now();
      this.speed = 0;
      this.speedAt = this.startedAt;
      this.speedBytes = 0;
      this.pump();
      this.render();
    }

    pump() {
      while (this.running < PARALLEL && this.next < this.chunks.length) {
        const c = this.chunks[this.next++];
        this.running++;
        this.attempt(c);
      }
      if (this.running === 0 && this.next >= this.chunks.length) this.finish();
    }

    attempt(c) {
      c.state = 'sending';
      this.render();
      this.sendChunk(c).then(
        () => {
          c.state = 'done';
          this.doneBytes += c.size;
          this.running--;
          this.render();
          this.pump();
        },
        (err) => {
          if (c.tries < MAX_RETRIES) {
            c.tries++;
            setTimeout(() => this.attempt(c), RETRY_MS);
            return;
          }
          console.warn('chunk failed', c.fileIdx, c.chunkIdx, err);
          c.state = 'failed';
          this.running--;
          this.render();
          this.pump();
        });
    }

    // The pool of workers, started with the first upload; null when the
    // page has to send the chunks itself.
    workerPool() {
      if (this.pool === undefined) {
        this.pool = null;
        if (typeof root.Worker === 'function') {
          try {
            const cores = (root.navigator && root.navigator.hardwareConcurrency) || 2;
            this.pool = new WorkerPool(SELF_URL, Math.max(2, Math.min(MAX_WORKERS, cores)));
          } catch (e) {
            console.warn('transfer workers unavailable, sending from the page', e);
          }
        }
      }
      return this.pool && !this.pool.broken ? this.pool : null;
    }

    sendChunk(c) {
      const job = {
        url: this.o.transferUrl(),
        password: this.o.getPassword(),
        // The handshake version the session found the host to speak.
        version: this.o.handshakeVersion ? this.o.handshakeVersion() : 2,
        sessionId: this.sessionId,
        file: this.files[c.fileIdx],
        fileIdx: c.fileIdx,
        chunkIdx: c.chunkIdx,
        offset: c.offset,
        size: c.size,
      };
      const pool = this.workerPool();
      return pool ? pool.send(job) : sendChunk(job);
    }

    // The host refused the upload (no folder chosen, one already waiting, a
    // conflict unanswered): the panel says why and the next drop starts
    // afresh.
    handleRefused(reason) {
      if (!this.active || this.chunks.length) return;
      this.active = false;
      this.chooser = false;
      this.question = null;
      this.refusal = refusalText(reason) || '호스트가 업로드를 받지 않았습니다';
      this.render();
      this.hideLater(REFUSAL_SHOWN_MS);
    }

    // The host saved the upload ("upload-complete": destDir, saved,
    // skipped).
    handleComplete(msg) {
      if (!this.saving || !msg || msg.sessionId !== this.sessionId) return;
      this.saving = false;
      this.saved = { destDir: String(msg.destDir || this.destDir), count: Number(msg.saved) || 0,
        skipped: Number(msg.skipped) || 0 };
      this.render();
      this.hideLater(SAVED_SHOWN_MS);
    }

    // An error with no operation while the host saves: the files could not
    // be put together in the folder.
    handleSaveFailed(reason) {
      if (!this.saving) return;
      this.saving = false;
      this.refusal = '';
      this.saveError = reason || '알 수 없는 오류';
      this.render();
      this.hideLater(SAVED_SHOWN_MS);
    }

    hideLater(ms) {
      clearTimeout(this.hideTimer);
      this.hideTimer = setTimeout(() => {
        if (!this.active) this.show(false);
      }, ms);
    }

    // Bytes per second, smoothed (exponentially, over SPEED_SMOOTHING_S).
    sampleSpeed(now) {
      const dt = (now - this.speedAt) / 1000;
      if (dt < 0.25) return this.speed;
      const inst = (this.doneBytes - this.speedBytes) / dt;
      const a = 1 - Math.exp(-dt / SPEED_SMOOTHING_S);
      this.speed = this.speed ? this.speed + a * (inst - this.speed) : inst;
      this.speedAt = now;
      this.speedBytes = this.doneBytes;
      return this.speed;
    }

    finish() {
      if (!this.active) return;
      this.active = false;
      this.saveError = '';
      this.o.send({ type: 'upload-done', sessionId: this.sessionId });
      // Nothing arrived: there is nothing to save, and the host is not asked
      // to say where.
      this.saving = this.chunks.some((c) => c.state === 'done');
      this.render();
      this.hideLater(this.saving ? SAVE_ANSWER_MS : HIDE_AFTER_MS);
    }

    show(on) {
      if (this.o.panel) this.o.panel.classList.toggle('hidden', !on);
      if (this.o.onLayoutChange) this.o.onLayoutChange();
    }

    render() {
      if (this.renderQueued) return;
      this.renderQueued = true;
      const raf = root.requestAnimationFrame || ((f) => setTimeout(f, 16));
      raf(() => {
        this.renderQueued = false;
        this.draw();
      });
    }

    draw() {
      const panel = this.o.panel;
      if (!panel) return;
      const body = panel.querySelector('.transfer-body');
      const summary = panel.querySelector('.transfer-summary');
      const question = panel.querySelector('.transfer-question');
      if (question) {
        const q = this.question;
        question.classList.toggle('hidden', !q);
        if (q) {
          question.querySelector('.transfer-question-text').textContent =
            `호스트의 폴더에 같은 이름의 파일이 있습니다: ${q.path} (있는 파일 ${formatSize(q.existing)}, ` +
            `새 파일 ${formatSize(q.size)})`;
        }
      }
      body.textContent = '';
      this.files.forEach((f, i) => {
        const mine = this.chunks.filter((c) => c.fileIdx === i);
        const done = mine.filter((c) => c.state === 'done').length;
        const row = document.createElement('div');
        row.className = 'transfer-file';
        const name = document.createElement('div');
        name.className = 'transfer-name';
        name.textContent = `${f.name} (${formatSize(f.size)})`;
        const bar = document.createElement('div');
        bar.className = 'transfer-bar';
        const fill = document.createElement('div');
        fill.style.width = (mine.length ? (100 * done) / mine.length : 0) + '%';
        bar.appendChild(fill);
        const grid = document.createElement('div');
        grid.className = 'transfer-grid';
        for (const c of mine) {
          const cell = document.createElement('span');
          cell.className = 'chunk ' + c.state;
          grid.appendChild(cell);
        }
        row.append(name, bar, grid);
        body.appendChild(row);
      });
      if (summary) {
        const failed = this.chunks.filter((c) => c.state === 'failed').length;
        summary.classList.toggle('refused', !!this.refusal || !!this.saveError);
        summary.classList.toggle('notice', this.chooser);
        if (this.refusal) {
          summary.textContent = '업로드하지 않았습니다: ' + this.refusal;
        } else if (this.saveError) {
          summary.textContent = '호스트에 저장하지 못했습니다: ' + this.saveError;
        } else if (this.saved) {
          const s = this.saved;
          summary.textContent = `호스트의 ${s.destDir} 폴더에 파일 ${s.count}개를 저장했습니다` +
            (s.skipped ? ` · 이미 있는 파일 ${s.skipped}개는 건너뛰었습니다` : '') +
            (failed ? ` · 전송하지 못한 조각 ${failed}개` : '');
        } else if (this.saving) {
          summary.textContent = '호스트에서 파일을 저장하는 중…';
        } else if (this.question) {
          summary.textContent = '답을 고르면 전송을 시작합니다';
        } else if (this.chooser) {
          summary.textContent = '호스트 화면에 폴더 선택 창이 열렸습니다. 파일을 저장할 폴더를 원격 화면에서 고르세요.';
        } else if (!this.chunks.length) {
          summary.textContent = '준비 중…';
        } else {
          const now = performance.now();
          const secs = (now - this.startedAt) / 1000;
          const speed = this.sampleSpeed(now);
          const remaining = this.totalBytes - this.doneBytes;
          let left = '계산 중…';
          if (!remaining) left = formatDuration(0);
          else if (secs >= MIN_ESTIMATE_S && speed > 0) left = formatDuration(remaining / speed);
          summary.textContent = `${formatSize(this.doneBytes)} / ${formatSize(this.totalBytes)} · ` +
            `${formatSize(Math.round(speed))}/s · 남은 시간: ${left}` +
            (this.destDir ? `\n저장 위치: ${this.destDir}` : '');
          // Keep the figures moving while chunks are slow to finish.
          if (this.active && !this.tick) {
            this.tick = setTimeout(() => {
              this.tick = null;
              this.render();
            }, 500);
          }
        }
      }
    }
  }

  const api = { TransferHandler, planChunks, formatSize, downloadFile, saveBlob };
  root.TransferHandler = TransferHandler;
  root.vormelDownloads = { downloadFile, saveBlob, formatSize };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
