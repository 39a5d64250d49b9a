// In-page helpers for play.mjs: one OGVPlayer per page, results as plain JSON.
/* global OGVPlayer, OGVLoader */
OGVLoader.base = '/ogv';
const S = { events: [], errors: [] };
window.S = S;
window.addEventListener('error', (e) => S.errors.push(String(e.message)));
window.addEventListener('unhandledrejection', (e) => S.errors.push('rejection: ' + String(e.reason)));

function grab() {
  const c = S.player.querySelector('canvas') || S.player._canvas;
  if (!c || !c.width) return null;
  const t = document.createElement('canvas');
  t.width = c.width;
  t.height = c.height;
  const g = t.getContext('2d', { willReadFrequently: true });
  g.drawImage(c, 0, 0);
  return { w: c.width, h: c.height, d: g.getImageData(0, 0, c.width, c.height).data };
}
function lum(g, x, y, r) { // mean luma of a (2r+1)^2 box
  let s = 0, n = 0;
  for (let yy = y - r; yy <= y + r; yy++) {
    for (let xx = x - r; xx <= x + r; xx++) {
      const i = (yy * g.w + xx) * 4;
      s += 0.299 * g.d[i] + 0.587 * g.d[i + 1] + 0.114 * g.d[i + 2];
      n++;
    }
  }
  return s / n;
}
// The frame counter of the test clips: 12 bits in blocks W/14 wide from x = W/14, the bits in a band
// at 35% of the height and their inverse in the band below; null when a bit is not clear.
function counter(g) {
  const bw = Math.floor(g.w / 14), bh = Math.floor(g.h / 10), y0 = Math.floor(g.h * 35 / 100);
  let n = 0;
  for (let i = 0; i < 12; i++) {
    const x = (i + 1) * bw + (bw >> 1);
    const a = lum(g, x, y0 + (bh >> 1), 2), b = lum(g, x, y0 + bh + (bh >> 1), 2);
    if (Math.abs(a - b) < 80) return null;
    if (a > b) n |= 1 << i;
  }
  return n;
}
// What the canvas shows: its size, the frame counter and the luma of the first and last 16
// columns (at 20% of the height) and rows (at 60% of the width).
window.look = function () {
  const g = grab();
  if (!g) return null;
  const y = Math.round(g.h * 0.2), x = Math.round(g.w * 0.6);
  const line = (f) => Array.from({ length: 16 }, (_, i) => Math.round(f(i)));
  return {
    w: g.w, h: g.h, frame: counter(g),
    left: line((i) => lum(g, i, y, 0)), right: line((i) => lum(g, g.w - 16 + i, y, 0)),
    top: line((i) => lum(g, x, i, 0)), bottom: line((i) => lum(g, x, g.h - 16 + i, 0)),
  };
};
window.setup = function (url) {
  const p = new OGVPlayer({ webGL: false });
  S.player = p;
  for (const ev of ['loadedmetadata', 'seeked', 'ended', 'error']) {
    p.addEventListener(ev, () => S.events.push(ev));
  }
  document.body.appendChild(p);
  p.src = url;
  p.load();
};
window.state = function () {
  const p = S.player;
  return {
    t: p.currentTime, paused: p.paused, ended: p.ended, videoWidth: p.videoWidth,
    videoHeight: p.videoHeight, error: p.error ? String(p.error.message || p.error.code) : null,
    errors: S.errors, events: S.events,
  };
};
window.waitEvent = function (name, ms) {
  return new Promise((res) => {
    if (name === 'loadedmetadata' && S.events.includes(name)) return res(true);
    const t = setTimeout(() => res(false), ms);
    S.player.addEventListener(name, () => { clearTimeout(t); res(true); }, { once: true });
  });
};
window.seekTo = function (t, ms) {
  const w = window.waitEvent('seeked', ms);
  S.player.currentTime = t;
  return w;
};
