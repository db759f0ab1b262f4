// Sound in chromium against a real host on an Xvfb screen and a private
// PipeWire whose default output is a null sink: the page shows sound muted
// until its first gesture (the password), then plays the 440 Hz tone played
// into the sink, and mute silences it; a tone burst and a flash made
// together reach the viewer within the sync bound of each other; chromium's
// fake microphone (it beeps twice a second) reaches the host's "Vormel
// microphone" source, which pw-record hears; with `[audio] microphone =
// false` the host refuses it, the page says why and nothing arrives. A host
// without an audio server offers no sound and the page never asks for it.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Host, launchBrowser, answerPassword, collectConsole, waitFor, startXvfb, freeDisplay, startPipeWire,
  writeWav, toneOf, localRTCSettings } from './support.mjs';

const SYNC_BOUND_MS = 45;

// What the page sends, by type (the page's sends all go through its connection).
async function recordSends(page) {
  await page.evaluate(() => {
    const c = window.vormelApp.connection;
    const orig = c.send.bind(c);
    window.sentTypes = [];
    c.send = (obj) => {
      window.sentTypes.push(obj && obj.type);
      return orig(obj);
    };
  });
}

// The page's sound after the volume: the frequency and level of the last
// 8192 samples.
async function heard(page) {
  const samples = await page.evaluate(() => {
    const tap = window.vormelApp.player.tap;
    const buf = new Float32Array(tap.fftSize);
    tap.getFloatTimeDomainData(buf);
    return Array.from(buf);
  });
  return toneOf(Float32Array.from(samples));
}

const soundState = (page) => page.evaluate(() => {
  const { player, sound, mic } = window.vormelApp;
  return JSON.stringify({ player: player.state, stream: sound.stream, offered: sound.offered, counts: player.counts,
    worklet: player.worklet && { ...player.worklet, counts: undefined }, sync: player.sync, mic: mic.state, micCounts: mic.counts,
    error: player.lastError, speaker: document.getElementById('btn-speaker').dataset.state });
});

describe('sound', () => {
  let x;
  let pw;
  let host;
  let browser;
  let page;
  let lines;
  let dir;
  let tone = null;
  let painter = null;

  const fail = async (e) => assert.fail(`${e.message}\nsound: ${await soundState(page).catch((err) => err.message)}\n` +
    `page:\n${lines.slice(-20).join('\n')}\nhost:\n${host.log().slice(-4000)}`);

  // The root window flickers between two dark colours, so that pictures keep coming.
  const flicker = () => {
    if (painter) painter.kill('SIGKILL');
    painter = spawn('sh', ['-c', "while :; do xsetroot -solid '#203040'; xsetroot -solid '#203041'; done"],
      { env: x.env, stdio: 'ignore' });
  };
  const stopFlicker = async () => {
    if (!painter) return;
    const p = painter;
    painter = null;
    p.kill('SIGKILL');
    await new Promise((r) => (p.exitCode !== null || p.signalCode !== null ? r() : p.once('exit', r)));
  };

  before(async () => {
    x = await startXvfb(freeDisplay(), '800x600x24');
    pw = await startPipeWire();
    dir = fs.mkdtempSync(path.join(pw.dir, 'wav-'));
    writeWav(path.join(dir, 'tone.wav'), 120, (t) => 0.5 * Math.sin(2 * Math.PI * 440 * t));
    // Under the onset detector's quiet level: it keeps the stream going
    // (a silent host sends nothing) without hiding a burst's onset.
    writeWav(path.join(dir, 'hum.wav'), 120, (t) => 0.004 * Math.sin(2 * Math.PI * 220 * t));
    writeWav(path.join(dir, 'burst.wav'), 0.4, (t) => (t < 0.3 ? 0.5 * Math.sin(2 * Math.PI * 880 * t) : 0));
    flicker();
    host = new Host({ password: 'snd', backend: 'x11', env: { DISPLAY: x.display, ...pw.hostEnv } });
    fs.appendFileSync(path.join(host.dir, 'config', 'vormel', 'vormel.ini'), await localRTCSettings());
    await host.start();
    browser = await launchBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
      { viewport: { width: 1000, height: 800 } });
    page = browser.page;
    lines = collectConsole(page);
    await page.addInitScript(() => {
      localStorage.setItem('vormel.stunRelay', '');
      localStorage.setItem('vormel.stunPublic', '');
    });
  });

  after(async () => {
    if (tone) tone.stop();
    await stopFlicker();
    if (browser) await browser.close();
    if (host) await host.dispose();
    if (pw) await pw.stop();
    if (x) await x.stop();
  });

  test('sound shows muted until the password, then the tone plays; mute stops it', async () => {
    tone = pw.play(path.join(dir, 'tone.wav'));
    await page.goto(host.url);
    await page.waitForSelector('#pw-dialog[open]');
    await recordSends(page);
    assert.equal(await page.getAttribute('#btn-speaker', 'data-state'), 'waiting');
    await answerPassword(page, 'snd');
    await waitFor(() => page.evaluate(() => {
      const { player, sound } = window.vormelApp;
      return player.running && sound.stream === 'on' && player.counts.decoded > 100;
    }), { what: 'sound to play', timeout: 60000 }).catch(fail);
    const sent = await page.evaluate(() => window.sentTypes);
    assert.equal(sent.filter((t) => t === 'audio-start').length, 1, sent.join(','));
    assert.equal(await page.getAttribute('#btn-speaker', 'data-state'), 'on');
    const t = await waitFor(async () => {
      const h = await heard(page);
      return h.rms > 0.05 ? h : null;
    }, { what: 'the tone in the page' }).catch(fail);
    assert.ok(Math.abs(t.hz - 440) < 4, `heard ${t.hz} Hz at ${t.rms}`);

    await page.click('#btn-speaker');
    assert.equal(await page.getAttribute('#btn-speaker', 'data-state'), 'muted');
    await waitFor(async () => (await heard(page)).rms < 0.001, { what: 'silence when muted' }).catch(fail);
    await page.click('#btn-speaker');
    await waitFor(async () => (await heard(page)).rms > 0.05, { what: 'the tone again' }).catch(fail);
    assert.equal(await page.getAttribute('#btn-speaker', 'data-state'), 'on');
    tone.stop();
    await tone.done;
    tone = null;
  });

  test('a tone burst and a flash made together reach the viewer within the sync bound', async () => {
    const hum = pw.play(path.join(dir, 'hum.wav'));
    try {
      await page.evaluate(() => {
        const { player, decoder } = window.vormelApp;
        player.probe(true);
        // The first bright picture drawn after window.flash = {} is armed.
        const ctx = document.getElementById('screen').getContext('2d');
        const paint = decoder.paint.bind(decoder);
        decoder.paint = (frame, gen) => {
          const captureUs = frame.timestamp;
          paint(frame, gen);
          const f = window.flash;
          if (!f || f.paintAt) return;
          const d = ctx.getImageData(40, 40, 1, 1).data;
          if (d[0] > 200 && d[1] > 200 && d[2] > 200) Object.assign(f, { paintAt: performance.timeOrigin + performance.now(), captureUs });
        };
      });
      const results = [];
      // Four rounds; a round whose burst the busy host's graph lost is played again.
      for (let round = 0, tries = 0; round < 4 && tries < 8; tries++) {
        flicker();
        // Dark again, and the sound steered for a while with the picture.
        await waitFor(() => page.evaluate(() => {
          const d = document.getElementById('screen').getContext('2d').getImageData(40, 40, 1, 1).data;
          return d[0] < 100;
        }), { what: 'the dark screen' }).catch(fail);
        await waitFor(() => page.evaluate(() => {
          const w = window.vormelApp.player.worklet;
          return w && w.fillMs > 0 && Number.isFinite(window.vormelApp.player.sync.videoMs);
        }), { what: 'sound and picture both playing' }).catch(fail);
        await page.evaluate(() => {
          window.flash = {};
          window.vormelApp.player.onsets.length = 0;
        });
        await stopFlicker();
        const burst = pw.play(path.join(dir, 'burst.wav'));
        execFileSync('xsetroot', ['-solid', '#ffffff'], { env: x.env });
        await burst.done;
        const got = await waitFor(() => page.evaluate(() => {
          const f = window.flash;
          const onsets = window.vormelApp.player.onsets;
          // Not yet: what has come so far, for a timeout's message.
          if (!f.paintAt || !onsets.length) throw new Error(`flash ${!!f.paintAt}, onsets ${onsets.length}`);
          // The onset nearest the flash on the host's clock.
          const o = onsets.reduce((a, b) => (Math.abs(b.captureUs - f.captureUs) < Math.abs(a.captureUs - f.captureUs) ? b : a));
          return { flash: f, onset: o, sync: window.vormelApp.player.sync };
        }), { what: `the flash and the burst in the page (round ${round})`, timeout: 15000 }).catch((e) => {
          console.log(`round ${round} again: ${e.message.split('\n')[0]}`);
          return null;
        });
        if (!got) continue;
        const soundDelay = got.onset.heardAt - got.onset.captureUs / 1000;
        const pictureDelay = got.flash.paintAt + 8 - got.flash.captureUs / 1000;
        results.push({ round, soundDelay, pictureDelay, gap: soundDelay - pictureDelay,
          hostApart: (got.onset.captureUs - got.flash.captureUs) / 1000, sync: got.sync });
        round++;
      }
      assert.equal(results.length, 4, `rounds measured: ${JSON.stringify(results)}\nsound: ${await soundState(page)}`);
      console.log(JSON.stringify(results));
      // The first round may find the sound still on its way to the picture.
      for (const r of results.slice(1)) assert.ok(Math.abs(r.gap) <= SYNC_BOUND_MS, JSON.stringify(r));
    } finally {
      hum.stop();
      await hum.done;
      await page.evaluate(() => window.vormelApp.player.probe(false));
      flicker();
    }
  });

  test('the fake microphone reaches the host\'s "Vormel microphone" source', async () => {
    await page.click('#btn-mic');
    await waitFor(() => page.evaluate(() => window.vormelApp.mic.counts.sent > 25), { what: 'the microphone to send' }).catch(fail);
    assert.equal(await page.getAttribute('#btn-mic', 'data-state'), 'on');
    const source = await waitFor(() => pw.sources().find((s) => /Vormel microphone/.test(`${s.name} ${s.description}`)),
      { what: 'the Vormel microphone source' }).catch(fail);
    const samples = await pw.record(source.name, 3);
    // The beep: loud 20 ms windows after quiet ones, about twice a second.
    const win = 960;
    const level = [];
    for (let i = 0; i + win <= samples.length; i += win) level.push(toneOf(samples.subarray(i, i + win)).rms);
    let beeps = 0;
    for (let i = 1; i < level.length; i++) if (level[i] > 0.05 && level[i - 1] < 0.02) beeps++;
    assert.ok(beeps >= 3, `beeps ${beeps} in ${samples.length} samples: ${level.map((v) => v.toFixed(2)).join(' ')}`);
    await page.click('#btn-mic');
    assert.equal(await page.getAttribute('#btn-mic', 'data-state'), 'off');
    const sent = await page.evaluate(() => window.sentTypes);
    assert.ok(sent.includes('mic-start') && sent.includes('mic-stop'), sent.join(','));
  });

  test('with `[audio] microphone = false` the host refuses the microphone and nothing arrives', async () => {
    await host.stop();
    fs.appendFileSync(path.join(host.dir, 'config', 'vormel', 'vormel.ini'), '[audio]\nmicrophone = false\n');
    await host.start();
    await page.reload();
    await answerPassword(page, 'snd');
    await recordSends(page);
    await waitFor(() => page.evaluate(() => window.vormelApp.connection.live), { what: 'the page live again' }).catch(fail);
    await page.click('#btn-mic');
    await waitFor(() => page.evaluate(() => window.vormelApp.mic.state === 'refused'), { what: 'the refusal' }).catch(fail);
    const note = await page.textContent('#sound-note');
    assert.match(note, /turned off in this host's settings/);
    assert.equal(await page.getAttribute('#btn-mic', 'data-state'), 'refused');
    assert.deepEqual(await page.evaluate(() => window.vormelApp.mic.counts.sent), 0);
    assert.ok(!pw.sources().some((s) => /Vormel microphone/.test(`${s.name} ${s.description}`)));
  });
});

describe('a host without an audio server', () => {
  test('offers no sound, and the page never asks for it', async () => {
    const x = await startXvfb(freeDisplay(), '640x480x24');
    const host = new Host({ password: 'quiet', backend: 'x11', env: { DISPLAY: x.display } });
    let browser;
    try {
      await host.start();
      browser = await launchBrowser();
      const { page } = browser;
      const lines = collectConsole(page);
      await page.goto(host.url);
      await page.waitForSelector('#pw-dialog[open]');
      await recordSends(page);
      await answerPassword(page, 'quiet');
      await waitFor(() => page.evaluate(() => window.vormelApp.state.counts.configs > 0 && window.vormelApp.player.running),
        { what: 'the first config' }).catch((e) => assert.fail(`${e.message}\n${lines.join('\n')}\n${host.log()}`));
      assert.equal(await page.evaluate(() => window.vormelApp.sound.offered), false);
      assert.equal(await page.getAttribute('#btn-speaker', 'data-state'), 'none');
      const sent = await page.evaluate(() => window.sentTypes);
      assert.ok(!sent.includes('audio-start'), sent.join(','));
      assert.equal(await page.evaluate(() => window.vormelApp.player.counts.packets), 0);
    } finally {
      if (browser) await browser.close();
      await host.dispose();
      await x.stop();
    }
  });
});
