// Dropping files on the canvas uploads them through the real host: the
// announcement, the host's "upload-ready", one transfer connection per
// chunk (eight at a time) and "upload-done"; the files arrive whole. The
// host's folder chooser (zenity on Linux) is a stand-in script that names
// the destination. Chunks go out from the page's workers, and from the page
// itself where workers cannot run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { Host, launchBrowser, answerPassword, drawnFrames, collectConsole, waitFor } from './support.mjs';

test('dropped files are uploaded chunk by chunk and arrive whole, with or without workers; chunks the host refuses end as failed', async () => {
  const host = new Host({ password: 'up', layout: { displays: [{ id: 1, w: 640, h: 360 }] } });
  const bin = path.join(host.dir, 'bin');
  const dest = path.join(host.dir, 'dest');
  fs.mkdirSync(bin);
  fs.mkdirSync(dest);
  fs.writeFileSync(path.join(bin, 'zenity'), `#!/bin/sh\necho '${dest}'\n`, { mode: 0o755 });
  host.env = { PATH: `${bin}:${process.env.PATH}`, DISPLAY: process.env.DISPLAY || ':0' };
  await host.start();
  const b = await launchBrowser();
  try {
    const { page } = b;
    const lines = collectConsole(page);
    await page.goto(host.url);
    await answerPassword(page, 'up');
    await waitFor(async () => (await drawnFrames(page)) >= 1, { what: 'the picture', timeout: 90000 });

    // Contents from a seed, so that the test can recompute them.
    const sizes = { 'big.bin': 5 * 1024 * 1024 + 12345, 'note.txt': 17, 'empty.dat': 0 };
    for (const mode of ['workers', 'page']) {
      for (const name of Object.keys(sizes)) fs.rmSync(path.join(dest, name), { force: true });
      await page.evaluate(({ files, mode }) => {
        if (mode === 'page') window.vormelApp.transfer.pool = null;
        const sent = (window.__sent = []);
        const send = window.vormelApp.send;
        window.vormelApp.transfer.o.send = (m) => {
          sent.push(m);
          return send(m);
        };
        const dt = new DataTransfer();
        for (const [name, size] of Object.entries(files)) {
          const bytes = new Uint8Array(size);
          for (let i = 0; i < size; i++) bytes[i] = (i * 31 + name.length) & 0xff;
          dt.items.add(new File([bytes], name));
        }
        document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      }, { files: sizes, mode });
      const start = await page.evaluate(() => window.__sent[0]);
      assert.equal(start.type, 'upload-start');
      assert.deepEqual(start.files, Object.entries(sizes).map(([name, size]) => ({ name, path: name, size })));
      assert.equal(await page.isVisible('#transfer-panel'), true);

      await waitFor(() => page.evaluate(() => window.__sent.some((m) => m.type === 'upload-done')),
        { what: 'upload-done', timeout: 120000 })
        .catch((e) => assert.fail(`${e.message}\n${lines.slice(-20).join('\n')}\n${host.log().slice(-3000)}`));
      const chunks = await page.evaluate(() => window.vormelApp.transfer.chunks.map((c) => c.state));
      assert.ok(chunks.length > 3, `chunks: ${chunks.length}`);
      assert.ok(chunks.every((s) => s === 'done'), JSON.stringify(chunks));
      const pool = await page.evaluate(() => {
        const p = window.vormelApp.transfer.pool;
        return p ? { workers: p.workers.length, broken: p.broken } : null;
      });
      if (mode === 'workers') assert.ok(pool && !pool.broken && pool.workers >= 2, JSON.stringify(pool));
      else assert.equal(pool, null);
      for (const [name, size] of Object.entries(sizes)) {
        const want = Buffer.alloc(size);
        for (let i = 0; i < size; i++) want[i] = (i * 31 + name.length) & 0xff;
        const file = await waitFor(() => {
          const p = path.join(dest, name);
          return fs.existsSync(p) && fs.statSync(p).size === size && p;
        }, { what: `${name} in the destination`, timeout: 60000 });
        const got = fs.readFileSync(file);
        assert.equal(crypto.createHash('sha256').update(got).digest('hex'), crypto.createHash('sha256').update(want).digest('hex'), name);
    }
    // The panel goes away after the upload.
    await page.waitForSelector('#transfer-panel', { state: 'hidden', timeout: 30000 });
    }

    // A chunk the host answers with an error (here: a session it does not
    // know) is retried and ends as failed, not as done.
    await page.evaluate(() => {
      const t = window.vormelApp.transfer;
      t.pool = undefined;  // workers again
      const ready = t.handleReady.bind(t);
      t.handleReady = (msg) => ready({ ...msg, sessionId: 'no-such-session' });
      window.__sent.length = 0;
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(10)], 'refused.txt'));
      document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await waitFor(() => page.evaluate(() => window.__sent.some((m) => m.type === 'upload-done')),
      { what: 'upload-done after refused chunks', timeout: 120000 });
    assert.deepEqual(await page.evaluate(() => window.vormelApp.transfer.chunks.map((c) => [c.state, c.tries])), [['failed', 3]]);
    assert.equal(fs.existsSync(path.join(dest, 'refused.txt')), false);
    await page.evaluate(() => delete window.vormelApp.transfer.handleReady);
    await page.waitForSelector('#transfer-panel', { state: 'hidden', timeout: 30000 });

    // With a password the host does not have, every chunk's handshake fails:
    // each is tried four times, shown as failed, and the upload still ends.
    fs.rmSync(path.join(dest, 'note.txt'));
    await page.evaluate(() => {
      window.__sent.length = 0;
      window.vormelApp.transfer.o.getPassword = () => 'not the password';
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(10)], 'note.txt'));
      document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await waitFor(() => page.evaluate(() => window.__sent.some((m) => m.type === 'upload-done')),
      { what: 'upload-done after failed chunks', timeout: 120000 });
    const failed = await page.evaluate(() => window.vormelApp.transfer.chunks.map((c) => [c.state, c.tries]));
    assert.deepEqual(failed, [['failed', 3]]);
    assert.equal(await page.locator('#transfer-panel .transfer-grid .chunk.failed').count(), 1);
  } finally {
    await b.close();
    await host.dispose();
  }
});

// The host's chooser is announced while it is open (a viewer on a phone may
// not see the host's screen), the page ends with the folder the files went
// to, and the next chooser opens on that folder.
test('an upload says the folder chooser is open on the host and ends with where the files were saved', async () => {
  const host = new Host({ password: 'up', layout: { displays: [{ id: 1, w: 640, h: 360 }] } });
  const bin = path.join(host.dir, 'bin');
  const dest = path.join(host.dir, 'chosen folder');
  const hold = path.join(host.dir, 'hold');
  const args = path.join(host.dir, 'zenity-args');
  fs.mkdirSync(bin);
  fs.mkdirSync(dest);
  // The chooser stays open while the test holds it, as a user would take a
  // moment to pick.
  fs.writeFileSync(path.join(bin, 'zenity'), `#!/bin/sh\nprintf '%s\\n' "$@" > '${args}'\n` +
    `while [ -e '${hold}' ]; do sleep 0.1; done\necho '${dest}'\n`, { mode: 0o755 });
  host.env = { PATH: `${bin}:${process.env.PATH}`, DISPLAY: process.env.DISPLAY || ':0' };
  await host.start();
  const shots = process.env.VORMEL_SHOTS || '';
  const b = await launchBrowser();
  try {
    const { page } = b;
    const lines = collectConsole(page);
    await page.goto(host.url);
    await answerPassword(page, 'up');
    await waitFor(async () => (await drawnFrames(page)) >= 1, { what: 'the picture', timeout: 90000 });
    const summary = () => page.textContent('#transfer-panel .transfer-summary');
    for (const [round, size] of [[0, { width: 1280, height: 800 }], [1, { width: 390, height: 844 }]]) {
      await page.setViewportSize(size);
      fs.writeFileSync(hold, '');
      const name = `photo-${round}.jpg`;
      await page.evaluate((n) => {
        const dt = new DataTransfer();
        dt.items.add(new File([new Uint8Array(1000).fill(7)], n));
        document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      }, name);
      await waitFor(async () => /호스트 화면에 폴더 선택 창이 열렸습니다/.test(await summary()), { what: 'the chooser notice' })
        .catch((e) => assert.fail(`${e.message}\n${lines.slice(-20).join('\n')}\n${host.log().slice(-3000)}`));
      if (shots) {
        fs.mkdirSync(shots, { recursive: true });
        await page.screenshot({ path: path.join(shots, `upload-chooser-${round ? 'phone' : 'desktop'}.png`) });
      }
      // The second chooser opens on the folder the first upload went to.
      const opened = fs.readFileSync(args, 'utf8');
      assert.equal(opened.endsWith(`--filename\n${dest}/\n`), round === 1, opened);
      fs.rmSync(hold);
      await waitFor(async () => (await summary()).includes(`호스트의 ${dest} 폴더에 파일 1개를 저장했습니다`),
        { what: 'where the file was saved', timeout: 120000 })
        .catch(async (e) => assert.fail(`${e.message}: ${await summary()}\n${lines.slice(-20).join('\n')}`));
      assert.equal(fs.readFileSync(path.join(dest, name)).length, 1000);
      if (shots) await page.screenshot({ path: path.join(shots, `upload-saved-${round ? 'phone' : 'desktop'}.png`) });
      await page.waitForSelector('#transfer-panel', { state: 'hidden', timeout: 60000 });
    }
    // The host cannot write the file (a folder of that name is in the way):
    // the page says it was not saved, and the next upload starts afresh.
    fs.mkdirSync(path.join(dest, 'in-the-way'));
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['x'], 'in-the-way'));
      document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForSelector('#transfer-panel .transfer-question', { state: 'visible', timeout: 60000 });
    await page.click('#transfer-panel .transfer-question button:text-is("덮어쓰기")');
    await waitFor(async () => /^호스트에 저장하지 못했습니다: create .*in-the-way/.test(await summary()),
      { what: 'the failed save', timeout: 120000 })
      .catch(async (e) => assert.fail(`${e.message}: ${await summary()}`));
    await page.waitForSelector('#transfer-panel', { state: 'hidden', timeout: 60000 });

    // A file of the same name is already there: the page asks, and the
    // answer decides (overwritten, then skipped).
    for (const [button, existing, saved] of [['덮어쓰기', 1000, '파일 1개를 저장했습니다'],
      ['건너뛰기', 500, '파일 0개를 저장했습니다 · 이미 있는 파일 1개는 건너뛰었습니다']]) {
      await page.evaluate(() => {
        const dt = new DataTransfer();
        dt.items.add(new File([new Uint8Array(500).fill(9)], 'photo-0.jpg'));
        document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      });
      await page.waitForSelector('#transfer-panel .transfer-question', { state: 'visible', timeout: 60000 });
      assert.equal(await page.textContent('#transfer-panel .transfer-question-text'),
        `호스트의 폴더에 같은 이름의 파일이 있습니다: photo-0.jpg (있는 파일 ${existing} B, 새 파일 500 B)`);
      assert.equal(await summary(), '답을 고르면 전송을 시작합니다');
      if (shots && button === '덮어쓰기') await page.screenshot({ path: path.join(shots, 'upload-exists-phone.png') });
      await page.click(`#transfer-panel .transfer-question button:text-is("${button}")`);
      await waitFor(async () => (await summary()).includes(`호스트의 ${dest} 폴더에 ${saved}`),
        { what: `the upload after ${button}`, timeout: 120000 })
        .catch(async (e) => assert.fail(`${e.message}: ${await summary()}`));
      assert.equal(await page.isVisible('#transfer-panel .transfer-question'), false);
      assert.equal(fs.readFileSync(path.join(dest, 'photo-0.jpg')).length, 500);
      await page.waitForSelector('#transfer-panel', { state: 'hidden', timeout: 60000 });
    }

    // Cancelling the chooser is said in the page's words.
    fs.writeFileSync(path.join(bin, 'zenity'), '#!/bin/sh\nexit 1\n', { mode: 0o755 });
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['x'], 'cancelled.txt'));
      document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await waitFor(async () => (await summary()) === '업로드하지 않았습니다: 저장할 폴더를 고르지 않았습니다',
      { what: 'the cancelled upload' })
      .catch(async (e) => assert.fail(`${e.message}: ${await summary()}`));
  } finally {
    await b.close();
    await host.dispose();
  }
});
