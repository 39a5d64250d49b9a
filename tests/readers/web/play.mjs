// Plays Ogg files of the frame-counter clips in ogv.js inside headless Chromium and checks what the
// page shows: picture size and edges, the frame shown after playing and after seeks, no error.
// usage: node play.mjs WIDTHxHEIGHT FILE...   prints "ok FILE" or "FAIL FILE: reasons"; status 1
// when a file fails, 2 when the browser cannot be run.
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const [size, ...files] = process.argv.slice(2);
const [W, H] = (size || '').split('x').map(Number);
if (!W || !H || !files.length) {
  console.error('usage: node play.mjs WIDTHxHEIGHT FILE...');
  process.exit(2);
}
const FPS = 30;
const here = path.dirname(new URL(import.meta.url).pathname);
const ogvDist = path.join(here, 'node_modules/ogv/dist');
const browserPath = process.env.CHROMIUM || '/usr/bin/chromium';
for (const need of [ogvDist, browserPath]) {
  if (!fs.existsSync(need)) {
    console.error(`play.mjs: ${need} is missing; scripts/install-deps installs it`);
    process.exit(2);
  }
}
// The whole run is bounded, whatever hangs.
const hardStop = setTimeout(() => {
  console.error('play.mjs: no result within 100 s');
  process.exit(2);
}, 100000);

// ogv.js reads the files with Range requests, as from a web server.
const server = http.createServer((req, res) => {
  const u = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  let file = null;
  if (u === '/') {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    return res.end('<!doctype html><html><head><link rel="icon" href="data:,"></head>' +
      '<body style="margin:0"><script src="/ogv/ogv.js"></script><script src="/page.js"></script></body></html>');
  }
  if (u === '/page.js') file = path.join(here, 'page.js');
  else if (u.startsWith('/ogv/')) file = path.join(ogvDist, path.basename(u));
  else if (u.startsWith('/media/')) file = files[Number(u.slice(7))];
  if (!file || !fs.existsSync(file)) {
    res.writeHead(404);
    return res.end();
  }
  const total = fs.statSync(file).size;
  const type = file.endsWith('.wasm') ? 'application/wasm' : file.endsWith('.js') ? 'text/javascript' : 'video/ogg';
  let start = 0, end = total - 1, status = 200;
  const m = /bytes=(\d*)-(\d*)/.exec(req.headers.range || '');
  if (m) {
    status = 206;
    if (m[1] === '') start = Math.max(0, total - Number(m[2]));
    else {
      start = Number(m[1]);
      if (m[2] !== '') end = Math.min(total - 1, Number(m[2]));
    }
    if (start >= total) {
      res.writeHead(416, { 'Content-Range': `bytes */${total}` });
      return res.end();
    }
  }
  const h = { 'Content-Type': type, 'Accept-Ranges': 'bytes', 'Content-Length': end - start + 1, 'Cache-Control': 'no-store' };
  if (status === 206) h['Content-Range'] = `bytes ${start}-${end}/${total}`;
  res.writeHead(status, h);
  if (req.method === 'HEAD') return res.end();
  const s = fs.createReadStream(file, { start, end });
  s.pipe(res);
  res.on('close', () => s.destroy());
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const port = server.address().port;

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ogvmill-chromium-'));
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--autoplay-policy=no-user-gesture-required', '--mute-audio'];
if (process.getuid?.() === 0) args.push('--no-sandbox');  // Chromium refuses to run as root otherwise
let browser;
try {
  browser = await puppeteer.launch({
    executablePath: browserPath, headless: false, args, userDataDir: profile,
    protocolTimeout: 30000, timeout: 30000,
  });
} catch (e) {
  console.error(`play.mjs: cannot start ${browserPath}: ${e.message}`);
  fs.rmSync(profile, { recursive: true, force: true });
  process.exit(2);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A profile of 16 luma values from the picture's edge inwards: 6 white, 6 black, then the grey
// background. `from` names the edge for the message.
function edge(values, from) {
  const bad = values.some((v, i) => (i < 6 ? v < 180 : i < 12 ? v > 60 : v < 60 || v > 180));
  return bad ? [`${from} edge ${JSON.stringify(values)} (want 6 white, 6 black, grey)`] : [];
}
function edges(look) {
  return [...edge(look.left, 'left'), ...edge([...look.right].reverse(), 'right'),
    ...edge(look.top, 'top'), ...edge([...look.bottom].reverse(), 'bottom')];
}

async function check(page, index) {
  const faults = [];
  await page.goto(`http://127.0.0.1:${port}/`, { timeout: 20000 });
  await page.evaluate((url) => window.setup(url), `/media/${index}`);
  if (!(await page.evaluate(() => window.waitEvent('loadedmetadata', 20000)))) {
    return ['no metadata within 20 s'];
  }
  let st = await page.evaluate(() => window.state());
  if (st.videoWidth !== W || st.videoHeight !== H) faults.push(`video size ${st.videoWidth}x${st.videoHeight}`);

  // Playing: the counter advances with the clock. The check is made once paused, so that a slow
  // machine only makes the run longer.
  await page.evaluate(() => window.S.player.play());
  const until = Date.now() + 20000;
  let seen = [];
  while (Date.now() < until) {
    await sleep(200);
    const l = await page.evaluate(() => window.look());
    if (l && l.frame !== null) seen.push(l.frame);
    st = await page.evaluate(() => window.state());
    if (st.t >= 1.5 || st.ended) break;
  }
  await page.evaluate(() => window.S.player.pause());
  await sleep(400);
  st = await page.evaluate(() => window.state());
  let look = await page.evaluate(() => window.look());
  if (st.t < 1.5) faults.push(`playback reached only ${st.t.toFixed(2)} s in 20 s`);
  if (!look) return [...faults, 'nothing shown'];
  if (look.w !== W || look.h !== H) faults.push(`picture shown ${look.w}x${look.h}`);
  faults.push(...edges(look));
  const clock = Math.floor(st.t * FPS);
  if (look.frame === null || look.frame < clock - 3 || look.frame > clock + 1) {
    faults.push(`paused at ${st.t.toFixed(3)} s showing frame ${look.frame}`);
  }
  if (seen.length < 3 || seen.some((f, i) => i && f < seen[i - 1])) faults.push(`frames while playing ${seen}`);

  // Seeks while paused show the frame of the target time (ogv.js may stop a frame or two early).
  // Without a keyframe index ogv.js bisects the file, and after a backward seek it shows a wrong
  // frame in every encoder's file: there only the forward seek's frame is checked.
  const indexed = fs.readFileSync(files[index]).subarray(0, 1 << 16).includes('index\0');
  // Nor does ogv.js 1.9 ever end a bisected seek to within 1/120 s of the time of the frame its
  // first probe (the file's middle byte) finds, that frame not a keyframe: its search for the
  // keyframe starts again at that byte, which it will not read twice. No page layout avoids it
  // (the ffmpeg CLI's files stall the same way), so without the index the targets lie half a
  // frame after a frame's start, where no frame's time is that close.
  const targets = [2.5, 1.0, 0.3].map((t) => (indexed ? t : t + 0.5 / FPS));
  for (const t of targets) {
    if (!(await page.evaluate((t) => window.seekTo(t, 20000), t))) {
      faults.push(`seek to ${t.toFixed(3)} s did not end within 20 s`);
      break;
    }
    await sleep(200);
    st = await page.evaluate(() => window.state());
    look = await page.evaluate(() => window.look());
    const want = Math.floor(t * FPS + 1e-6);
    const shown = look ? look.frame : null;
    if ((indexed || t > 1.5) && (shown === null || shown < want - 2 || shown > want)) faults.push(`seek to ${t.toFixed(3)} s shows frame ${shown}, want ${want}`);
    if (Math.abs(st.t - t) > 0.1) faults.push(`seek to ${t.toFixed(3)} s ends at ${st.t.toFixed(3)} s`);
  }
  if (look) faults.push(...edges(look).map((f) => 'after seeking: ' + f));
  st = await page.evaluate(() => window.state());
  if (st.error) faults.push(`player error ${st.error}`);
  for (const e of st.errors) faults.push(`page error ${e}`);
  return faults;
}

let failed = 0;
for (let i = 0; i < files.length; i++) {
  const page = await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(`page error ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(`console error ${m.text()}`); });
  let faults;
  try {
    faults = await check(page, i);
  } catch (e) {
    faults = [`exception ${e.message}`];
  }
  faults.push(...pageErrors);
  await page.close().catch(() => {});
  if (faults.length) {
    failed++;
    console.log(`FAIL ${files[i]}: ${faults.join('; ')}`);
  } else {
    console.log(`ok ${files[i]}`);
  }
}
await browser.close().catch(() => {});
server.close();
fs.rmSync(profile, { recursive: true, force: true });
clearTimeout(hardStop);
process.exit(failed ? 1 : 0);
