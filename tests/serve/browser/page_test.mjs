// capvox-serve's page in headless Chromium, driven over the DevTools protocol as a
// person would use it: looks at the picture, moves sliders, picks an input, records.
//
//   node page_test.mjs SCENARIO          one of the scenarios below; exit 77: skipped
//   node page_test.mjs screenshot FILE   the README's picture of the page
//
// CAPVOX_SERVE names the program; CAPVOX_CHROMIUM the browser (else chromium on PATH);
// CAPVOX_PAGE_SHOTS, when set, a folder for a picture of each state a scenario checks.
import puppeteer from 'puppeteer-core';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const SKIP = 77;
const serveBin = process.env.CAPVOX_SERVE;
let failures = 0;

function check(ok, what) {
  console.log(`${ok ? 'ok' : 'FAILED'}: ${what}`);
  if (!ok) failures++;
}

function findChromium() {
  if (process.env.CAPVOX_CHROMIUM) return process.env.CAPVOX_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':'))
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* next */ }
    }
  return null;
}

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

async function until(what, fn, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The server in a folder of its own on a free port (or `port`); resolves once it serves.
// `fileLimit`: the most blocks of 512 bytes it may write to a file, as a full disk.
function startServer(dir, args = [], port = 0, fileLimit = 0) {
  return new Promise((resolve, reject) => {
    const argv = ['--port', String(port), ...args];
    const proc = fileLimit
      ? spawn('sh', ['-c', `trap '' XFSZ; ulimit -f ${fileLimit}; exec "$0" "$@"`, serveBin, ...argv],
              { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] })
      : spawn(serveBin, argv, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '', err = '';
    const timer = setTimeout(() => reject(new Error('capvox-serve did not start: ' + out + err)), 30000);
    proc.stderr.on('data', (d) => { err += d; });
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/serving (http:\/\/127\.0\.0\.1:\d+)\//);
      if (m) { clearTimeout(timer); resolve({ proc, url: m[1], dir }); }
    });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`capvox-serve exited (${code}): ${out}${err}`)); });
  });
}

async function launch(executablePath) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'capvox-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', `--user-data-dir=${userDataDir}`,
                '--window-size=1100,760'];
  // The sandbox needs user namespaces that root is not given; only then is it left off.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath, ignoreDefaultArgs: true, args, timeout: 30000,
                                           protocolTimeout: 30000, defaultViewport: { width: 1100, height: 760 } });
  return { browser, userDataDir };
}

// Mean luma (0..255) of a PNG, and its grey pixels, decoded by ffmpeg. `still`: only
// the top half, where the test pattern does not move.
function grey(png, still = false) {
  const args = ['-v', 'error', '-i', 'pipe:0', ...(still ? ['-vf', 'crop=iw:ih/2:0:0'] : []),
                '-f', 'rawvideo', '-pix_fmt', 'gray', 'pipe:1'];
  const raw = execFileSync('ffmpeg', args, { input: png, maxBuffer: 64 << 20 });
  let sum = 0;
  for (const v of raw) sum += v;
  return { mean: sum / raw.length, pixels: raw };
}

function meanDifference(a, b) {
  const n = Math.min(a.pixels.length, b.pixels.length);
  let d = 0;
  for (let i = 0; i < n; i++) d += Math.abs(a.pixels[i] - b.pixels[i]);
  return d / n;
}

function stopServer(server) {
  server.proc.removeAllListeners('exit');
  const exited = new Promise((r) => server.proc.once('exit', r));
  server.proc.kill('SIGTERM');
  return exited;
}

// A client that holds a stream slot until it is destroyed.
function holdStream(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url + '/stream.mjpeg', (res) => { res.on('data', () => {}); resolve({ res, req }); });
    req.on('error', reject);
  });
}

const picture = (page) => page.$eval('#picture', (img) => img.complete && img.naturalWidth > 0);
const text = (page, id) => page.$eval('#' + id, (e) => (e.hidden || e.closest('[hidden]') ? '' : e.textContent));

async function open(browser, url) {
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  await page.goto(url + '/', { waitUntil: 'domcontentloaded' });
  await page.waitForFunction(() => {
    const img = document.getElementById('picture');
    return img.complete && img.naturalWidth > 0 && document.getElementById('fps').textContent !== '-';
  }, { timeout: 15000 });
  return { page, problems };
}

const state = (page) => page.evaluate(() => fetch('/state.json').then((r) => r.json()));

// A picture of the live image, after `frames` more frames have come.
async function shot(page, frames = 3) {
  const start = (await state(page)).frames;
  await until('new frames', async () => (await state(page)).frames >= start + frames);
  await sleep(150);
  return (await page.$('#picture')).screenshot({ type: 'png' });
}

async function slide(page, id, key) {
  await page.focus('#' + id);
  await page.keyboard.press(key);
}

const scenarios = {
  async loads({ browser, server }) {
    const { page, problems } = await open(browser, server.url);
    const a = grey(await shot(page)), b = grey(await shot(page, 5));
    check(meanDifference(a, b) > 0.05, `the picture changes between two screenshots (${meanDifference(a, b).toFixed(3)})`);
    const s = await state(page);
    const fps = Number(await page.$eval('#fps', (e) => e.textContent));
    check(fps > 0, `the page shows FPS (${fps}) and AverageFPS (${await page.$eval('#average', (e) => e.textContent)})`);
    const devices = await page.$$eval('#device option', (o) => o.map((x) => x.textContent));
    check(devices.length === s.devices.length && devices[0] === s.devices[0], `the device list (${devices})`);
    check((await page.$$('#controls input[type=range]')).length === s.controls.length, 'a slider per image control');
    // The page's polls keep one connection rather than opening one each.
    const cdp = await page.createCDPSession();
    await cdp.send('Network.enable');
    const connections = new Set();
    let polls = 0;
    cdp.on('Network.responseReceived', (e) => {
      if (e.response.url.endsWith('/state.json')) { polls++; connections.add(e.response.connectionId); }
    });
    await sleep(2500);
    check(polls >= 5 && connections.size <= 2, `${polls} polls over ${connections.size} connection(s)`);
    check(problems.length === 0, `no errors in the page ${problems.join('; ')}`);
  },

  async brightness({ browser, server }) {
    const { page } = await open(browser, server.url);
    const before = grey(await shot(page), true);
    await slide(page, 'control-brightness', 'End');
    await until('brightness at its top', async () =>
      (await state(page)).controls.find((c) => c.name === 'brightness').value === 65535);
    const bright = grey(await shot(page), true);
    check(bright.mean > before.mean + 20, `the slider's top brightens the picture (${before.mean.toFixed(1)} -> ${bright.mean.toFixed(1)})`);
    await slide(page, 'control-brightness', 'Home');
    await until('brightness at its bottom', async () =>
      (await state(page)).controls.find((c) => c.name === 'brightness').value === 0);
    const dark = grey(await shot(page), true);
    check(dark.mean < before.mean - 20, `its bottom darkens it (${dark.mean.toFixed(1)})`);
    const row = await page.$('#control-brightness');
    await (await row.evaluateHandle((e) => e.parentElement.querySelector('button'))).click();
    await until('the default again', async () =>
      (await state(page)).controls.find((c) => c.name === 'brightness').value === 32768);
    const reset = grey(await shot(page), true);
    check(Math.abs(reset.mean - before.mean) < 3, `Reset brings the default back (${reset.mean.toFixed(1)})`);
  },

  async input({ browser, server }) {
    const { page } = await open(browser, server.url);
    const inputs = await page.$$eval('#input option', (o) => o.map((x) => x.textContent));
    check(inputs.length >= 2, `the camera offers inputs (${inputs})`);
    const first = grey(await shot(page));
    await page.select('#input', '1');
    await until('the second input', async () => (await state(page)).input === 1);
    const second = grey(await shot(page));
    check(meanDifference(first, second) > 20, `the second input changes the picture (${meanDifference(first, second).toFixed(1)})`);
  },

  async record({ browser, server }) {
    const { page } = await open(browser, server.url);
    await page.click('#record');
    await until('recording', async () => (await page.$eval('#recording', (e) => e.textContent)).startsWith('Recording to'));
    await sleep(2500);
    const shown = await page.$eval('#recording', (e) => e.textContent);
    check(/: [1-9][0-9.]* s$/.test(shown), `the time recorded shows (${shown})`);
    await page.click('#stop');
    const link = await until('the recording listed', () => page.$('#recordings a'));
    const name = await link.evaluate((a) => a.textContent);
    const file = path.join(server.dir, name);
    check(fs.existsSync(file), `the movie is in the server's folder (${name})`);
    const probe = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,codec_name:format=duration',
                                           '-of', 'json', file]).toString();
    const info = JSON.parse(probe);
    const video = info.streams.find((s) => s.codec_type === 'video');
    check(video && video.codec_name === 'mjpeg', `ffprobe reads its video (${probe.replace(/\s+/g, ' ')})`);
    check(Number(info.format.duration) > 1.5, `it lasts about as long as recorded (${info.format.duration} s)`);
    const size = await page.evaluate(async (href) => (await (await fetch(href)).arrayBuffer()).byteLength,
                                     await link.evaluate((a) => a.href));
    check(size === fs.statSync(file).size, `the download link gives the movie (${size} bytes)`);
  },

  // The synthetic microphone plays a steady tone at half of full scale.
  layout, restart, crowd, full, gone, stalled, clip,

  async meter({ browser, server }) {
    const { page } = await open(browser, server.url);
    const level = () => page.$eval('#meter', (e) => Number(e.getAttribute('aria-valuenow')));
    const width = () => page.$eval('#meter-bar', (e) => parseFloat(e.style.width));
    const start = await until('a level', level);
    check(Math.abs(start - 127) <= 3, `the meter shows the tone's level (${start} of 255)`);
    check(Math.abs((await width()) - 100 * start / 255) < 1, `the bar is as long as the level (${await width()} %)`);
    await page.click('#meter-on');
    await until('the meter off', async () => (await level()) === 0 && !(await state(page)).sound.meter);
    check((await width()) === 0, 'the meter switched off falls to nothing');
    await page.click('#meter-on');
    const back = await until('the meter on again', level);
    check(Math.abs(back - start) <= 3, `switched on it follows the microphone again (${back})`);
  },
};

// A phone's width, and a 720p picture on a laptop's screen: nothing wider than the
// window, and the controls in view beside the picture.
async function layout({ browser, server }) {
  const { page } = await open(browser, server.url);
  await page.setViewport({ width: 390, height: 844 });
  await sleep(300);
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  check(wide <= 390, `at 390 px the page is no wider than the screen (${wide} px)`);
  const sliders = await page.$$eval('#controls input[type=range]',
                                    (l) => l.map((e) => e.getBoundingClientRect().right));
  check(sliders.length > 0 && sliders.every((r) => r <= 390), `the sliders fit (${sliders.map(Math.round)})`);

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'capvox-serve-720p-'));
  const hd = await startServer(dir, ['--size', '1280x720']);
  try {
    const { page: p } = await open(browser, hd.url);
    const box = await p.$eval('aside', (a) => { const r = a.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right }; });
    const img = await p.$eval('#picture', (i) => { const r = i.getBoundingClientRect(); return { bottom: r.bottom, width: r.width }; });
    check(box.right <= 1100 && box.top < 760 / 2, `at 1280x720 the controls stay in view beside the picture (${JSON.stringify(box)})`);
    check(img.bottom <= 760, `and the picture fits the window's height (${JSON.stringify(img)})`);
    check((await p.evaluate(() => document.documentElement.scrollWidth)) <= 1100, 'nothing wider than the window');
  } finally {
    await stopServer(hd);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The server stops and starts again: the page says so, tries again by itself, and
// asks to be reloaded, since its token is of the earlier run; reloaded, it works.
async function restart({ browser, server }) {
  const { page, problems } = await open(browser, server.url);
  const port = Number(new URL(server.url).port);
  await stopServer(server);
  const gone = await until('the page to notice', async () => {
    const t = await text(page, 'banner-text');
    return t.includes('does not answer') && t;
  });
  check(true, `the page says the server is gone (${gone})`);
  check((await page.$eval('#fps', (e) => e.textContent)) === '-', 'and shows no rate');
  const again = await startServer(server.dir, ['--set', 'FrameRate=30'], port);
  server.proc = again.proc;  // stopped by main's cleanup
  const said = await until('the page to ask for a reload', async () => {
    const t = await text(page, 'banner-text');
    return t.includes('reload') && t;
  }, 20000);
  check(!(await page.$eval('#reload', (b) => b.hidden)), `with a button to do it (${said})`);
  await page.click('#record');
  await sleep(500);
  check((await text(page, 'message')).includes('load the page again'), 'Record says to load the page again');
  check(fs.readdirSync(server.dir).every((f) => !f.endsWith('.mov')), 'and records nothing');
  await Promise.all([page.waitForNavigation({ waitUntil: 'domcontentloaded' }), page.click('#reload')]);
  await page.waitForFunction(() => document.getElementById('picture').naturalWidth > 0, { timeout: 15000 });
  check(await text(page, 'banner-text') === '', 'reloaded, the page works again');
  const ignored = problems.filter((p) => !/Failed to load resource|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE/.test(p));
  check(ignored.length === 0, `no other errors in the page ${ignored.join('; ')}`);
}

// A page that finds every stream slot taken says so, and tries again until it gets one.
async function crowd({ browser, server }) {
  const holder = await holdStream(server.url);
  const page = await browser.newPage();
  await page.goto(server.url + '/', { waitUntil: 'domcontentloaded' });
  const note = await until('the note', async () => {
    const t = await text(page, 'stream-note');
    return t.includes('Too many') && t;
  });
  check(true, `the page says too many watch (${note})`);
  holder.req.destroy();
  await until('the picture once the slot is free', () => picture(page), 15000);
  check(await text(page, 'stream-note') === '', 'the picture comes, the note goes');
}

// A disk full from the start: Record says so in words, once, offers no movie, and a
// page opened afterwards does not show it again.
async function full({ browser, server }) {
  const { page } = await open(browser, server.url);
  await page.click('#record');
  const said = await until('the reason', async () => {
    const t = await text(page, 'message');
    return t.includes('(error') && t;
  });
  check(/no space left on the disk, or a file size limit was reached \(error -34\)/.test(said), `in words (${said})`);
  await sleep(1500);
  check((await page.$$('#recordings a')).length === 0, 'no movie is offered');
  check(fs.readdirSync(server.dir).every((f) => !f.endsWith('.mov')), 'none is left in the folder');
  check((await text(page, 'message')) === said, 'said once');
  // The same failure again is said again.
  await sleep(1000);
  await page.click('#record');
  const again = await until('the second time', async () => {
    const t = await text(page, 'message');
    return t.includes('no space left') && t !== said && t;
  });
  check(again.includes('no space left on the disk'), `a second failure is said again (${again})`);
  // A refusal exactly as before is counted, not left looking as though nothing happened.
  await page.evaluate(() => post('/stop'));
  await page.evaluate(() => post('/stop'));
  const twice = await text(page, 'message');
  check(/not recording \(2 times\)$/.test(twice), `the same refusal twice is said twice (${twice})`);
  const { page: later } = await open(browser, server.url);
  await sleep(600);
  check((await text(later, 'message')) === '', 'a page opened afterwards does not show it');
}

// A picture of the whole page, for a person to look at, when CAPVOX_PAGE_SHOTS asks.
async function keep(page, name) {
  const dir = process.env.CAPVOX_PAGE_SHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, name + '.png') });
}

const disabled = (page, ids) => Promise.all(ids.map((id) => page.$eval('#' + id, (e) => e.disabled)));

// The server goes while the page records: stopped, it says it finished the recording;
// killed, the page says it does not know; either way nothing that needs the server can
// be pressed, and a server started again brings the live state back.
async function gone({ browser, server }) {
  const port = Number(new URL(server.url).port);
  const recordFor = async (page) => {
    await page.click('#record');
    return until('recording', async () => {
      const s = (await state(page)).recording;
      return s && s.seconds > 1 && s.file;
    });
  };
  const needHost = ['record', 'stop', 'codec', 'device', 'input', 'reset-all', 'meter-on', 'control-brightness'];
  let { page } = await open(browser, server.url);
  const file = await recordFor(page);
  await stopServer(server);
  const said = await until('the page to say the recording was finished', async () => {
    const t = await text(page, 'recording');
    return t.includes('finished') && t;
  });
  check(said === `capvox-serve stopped; the recording to ${file} was finished by it.`, `stopped: ${said}`);
  await until('the server to be missed', async () => (await text(page, 'banner-text')).includes('does not answer'));
  check((await disabled(page, needHost)).every(Boolean), 'nothing that needs the server can be pressed');
  check((await page.$eval('#recording', (e) => e.className)) === '', 'and the line is not shown as recording');
  await keep(page, 'gone-stopped');

  let again = await startServer(server.dir, ['--set', 'FrameRate=30'], port);
  server.proc = again.proc;  // stopped by main's cleanup
  await until('the live state again', async () => (await text(page, 'recording')) === 'Not recording.', 20000);
  const live = await disabled(page, needHost);
  check(live.join() === [false, true, false, false, false, false, false, false].join(),
        `the restarted server's state, its controls live (${live})`);
  await keep(page, 'gone-restarted');

  // Killed, it says nothing as it goes.
  ({ page } = await open(browser, server.url));
  const second = await recordFor(page);
  server.proc.removeAllListeners('exit');
  server.proc.kill('SIGKILL');
  const unknown = await until('the page to say it does not know', async () => {
    const t = await text(page, 'recording');
    return t.includes('unknown') && t;
  });
  check(unknown.includes(second) && !unknown.startsWith('Recording'), `killed: ${unknown}`);
  check((await disabled(page, needHost)).every(Boolean), 'again nothing can be pressed');
  await keep(page, 'gone-killed');
  again = await startServer(server.dir, ['--set', 'FrameRate=30'], port);
  server.proc = again.proc;
  await until('the live state after the kill', async () => (await text(page, 'recording')) === 'Not recording.', 20000);
  check(!(await page.$eval('#record', (b) => b.disabled)), 'Record can be pressed again');
}

// A camera that sends nothing is named, as the capture tool names it.
async function stalled({ browser, server }) {
  const page = await browser.newPage();
  await page.goto(server.url + '/', { waitUntil: 'domcontentloaded' });
  const s = await state(page);
  const name = s.devices[s.device];
  const said = await until('the notice', async () => {
    const t = await text(page, 'banner-text');
    return t.includes('no picture') && t;
  });
  check(name && said.startsWith(`The camera ${name} has sent no picture for `), `it names the camera (${said})`);
  await keep(page, 'stalled');
}

// A clip has no image controls: nothing to reset is offered.
async function clip({ browser, server }) {
  const { page } = await open(browser, server.url);
  check((await state(page)).controls.length === 0, 'the clip has no image controls');
  check(await page.$eval('#reset-all', (b) => b.hidden || b.offsetParent === null), 'no Reset all is shown');
  check((await text(page, 'no-controls')) === 'No image controls.', 'the page says there are none');
  await keep(page, 'clip');
}

async function screenshot({ browser, server }, out) {
  const { page } = await open(browser, server.url);
  await page.click('#record');
  await sleep(2000);
  await page.click('#stop');
  await until('the recording listed', () => page.$('#recordings a'));
  await page.click('#record');
  await shot(page, 40);
  const png = path.join(server.dir, 'page.png');
  await page.screenshot({ path: png });
  // A palette of 64 colours keeps the picture small enough for the repository.
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', png, '-vf',
                          'scale=880:-1:flags=lanczos,split[a][b];[a]palettegen=max_colors=64[p];[b][p]paletteuse=dither=none',
                          out]);
  console.log(`wrote ${out} (${fs.statSync(out).size} bytes)`);
}

async function main() {
  const [name, out] = process.argv.slice(2);
  if (!serveBin) { console.error('CAPVOX_SERVE names capvox-serve'); return 2; }
  if (name !== 'screenshot' && !scenarios[name]) {
    console.error(`no scenario ${name}; there are: ${Object.keys(scenarios).join(', ')}`);
    return 2;
  }
  const chromium = findChromium();
  if (!chromium) { console.log('skipped: no chromium on PATH and CAPVOX_CHROMIUM not set'); return SKIP; }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `capvox-serve-${name}-`));
  const args = name === 'input' || name === 'screenshot' ? [] : ['--set', 'FrameRate=30'];
  if (name === 'crowd') args.push('--max-clients', '1');
  if (name === 'stalled') args.splice(0, args.length, '--set', 'FrameRate=0.1');  // its first frame 10 s in
  if (name === 'clip') {
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=25', '-frames:v', '100',
                            '-c:v', 'mjpeg', '-q:v', '3', path.join(dir, 'clip.avi')]);
    args.splice(0, args.length, '--device', 'file:' + path.join(dir, 'clip.avi'));
  }
  const server = await startServer(dir, args, 0, name === 'full' ? 1 : 0);
  let launched;
  try {
    try {
      launched = await launch(chromium);
    } catch (e) {
      console.log(`skipped: ${chromium} does not start: ${e.message}`);
      return SKIP;
    }
    if (name === 'screenshot') await screenshot({ browser: launched.browser, server }, path.resolve(out));
    else await scenarios[name]({ browser: launched.browser, server });
  } finally {
    if (launched) {
      await launched.browser.close().catch(() => {});
      fs.rmSync(launched.userDataDir, { recursive: true, force: true });
    }
    if (server.proc.exitCode === null && server.proc.signalCode === null) await stopServer(server);
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return failures ? 1 : 0;
}

main().then((code) => process.exit(code), (e) => { console.error(e.stack || String(e)); process.exit(1); });
