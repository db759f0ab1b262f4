// Drag-and-drop upload over the simple transfer path: "upload-start" names
// the files, the host answers "upload-ready" with a session and chunk size,
// and every chunk travels on its own "/ws/transfer" connection with its own
// handshake. The panel shows a bar and a chunk grid per file.
(function (root) {
  'use strict';

  const PARALLEL = 8;
  const RETRY_MS = 500;
  const MAX_RETRIES = 3;
  const HIDE_AFTER_MS = 3000;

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
      // The host names an upload by "path"; the page only knows file names.
      this.o.send({ type: 'upload-start', files: files.map((f) => ({ name: f.name, path: f.name, size: f.size })) });
      this.show(true);
      this.render();
    }

    handleReady(msg) {
      if (!this.active || !msg || !msg.sessionId) return;
      this.sessionId = msg.sessionId;
      const chunkSize = msg.chunkSize > 0 ? msg.chunkSize : 1024 * 1024;
      this.chunks = planChunks(this.files.map((f) => f.size), chunkSize).map((c) => ({ ...c, state: 'waiting', tries: 0 }));
      this.next = 0;
      this.running = 0;
      this.doneBytes = 0;
      this.totalBytes = this.files.reduce((a, f) => a + f.size, 0);
      this.startedAt = performance.now();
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

    sendChunk(c) {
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
          ws = new WebSocket(this.o.transferUrl());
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
            hs = await crypto.startHandshake(this.o.getPassword());
            ws.send(hs.message1);
          } catch (e) {
            fail(e);
          }
        };
        ws.onmessage = async (e) => {
          try {
            if (!channel) {
              channel = await hs.finish(e.data);
              ws.send(channel.sealText({ sessionId: this.sessionId, fileIdx: c.fileIdx, chunkIdx: c.chunkIdx, direction: 'upload' }));
              const bytes = new Uint8Array(await this.files[c.fileIdx].slice(c.offset, c.offset + c.size).arrayBuffer());
              ws.send(channel.seal(crypto.PLAIN_BINARY, bytes));
              return;
            }
            channel.open(e.data);
            if (!settled) {
              settled = true;
              ws.close();
              resolve();
            }
          } catch (err) {
            fail(err);
          }
        };
      });
    }

    finish() {
      if (!this.active) return;
      this.active = false;
      this.o.send({ type: 'upload-done', sessionId: this.sessionId });
      this.render();
      setTimeout(() => {
        if (!this.active) this.show(false);
      }, HIDE_AFTER_MS);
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
        if (!this.chunks.length) {
          summary.textContent = '준비 중…';
        } else {
          const secs = (performance.now() - this.startedAt) / 1000;
          const speed = secs > 0 ? this.doneBytes / secs : 0;
          const left = speed > 0 ? (this.totalBytes - this.doneBytes) / speed : Infinity;
          summary.textContent = `${formatSize(this.doneBytes)} / ${formatSize(this.totalBytes)} · ` +
            `${formatSize(Math.round(speed))}/s · 남은 시간: ${formatDuration(left)}`;
        }
      }
    }
  }

  const api = { TransferHandler, planChunks, formatSize };
  root.TransferHandler = TransferHandler;
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
