// Draws the launcher icon (a faceted "T" on a rounded emerald tile) and writes it as a PNG.
// Usage: node scripts/make-icon.mjs [output path]
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const size = 128;
const out = process.argv[2] ?? new URL('../src/assets/icon.png', import.meta.url).pathname;

function crc32(buf) {
  let c;
  let crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

const mix = (a, b, t) => a + (b - a) * t;
const clamp = (v) => Math.max(0, Math.min(1, v));

// Coverage of a rounded square with corner radius r, anti-aliased over one pixel.
function tile(x, y) {
  const r = 26;
  const m = 4;
  const cx = Math.min(Math.max(x, m + r), size - m - r);
  const cy = Math.min(Math.max(y, m + r), size - m - r);
  const d = Math.hypot(x - cx, y - cy);
  return clamp(r - d + 0.5);
}

function inRect(x, y, x0, y0, x1, y1) {
  return x >= x0 && x < x1 && y >= y0 && y < y1;
}

// The "T": a bar and a stem, with a bevelled notch that gives the mark its faceted look.
function letter(x, y) {
  const bar = inRect(x, y, 30, 30, 98, 50);
  const stem = inRect(x, y, 54, 50, 74, 100);
  const notch = x - 30 + (y - 30) < 8 || 98 - x + (y - 30) < 8;
  return (bar && !notch) || stem;
}

const raw = Buffer.alloc((size * 4 + 1) * size);
for (let y = 0; y < size; y++) {
  raw[y * (size * 4 + 1)] = 0;
  for (let x = 0; x < size; x++) {
    const px = x + 0.5;
    const py = y + 0.5;
    const a = tile(px, py);
    const t = (px + py) / (2 * size);
    let r = mix(24, 8, t);
    let g = mix(190, 110, t);
    let b = mix(140, 120, t);
    // soft highlight in the upper left
    const glow = clamp(1 - Math.hypot(px - 36, py - 30) / 70) * 0.35;
    r = mix(r, 255, glow);
    g = mix(g, 255, glow);
    b = mix(b, 255, glow);
    // supersampled letter
    let cover = 0;
    for (let sy = 0; sy < 4; sy++) {
      for (let sx = 0; sx < 4; sx++) {
        if (letter(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4)) cover++;
      }
    }
    cover /= 16;
    const shade = py > 50 ? 0.92 : 1;
    r = mix(r, 250 * shade, cover);
    g = mix(g, 252 * shade, cover);
    b = mix(b, 245 * shade, cover);
    const o = y * (size * 4 + 1) + 1 + x * 4;
    raw[o] = Math.round(r);
    raw[o + 1] = Math.round(g);
    raw[o + 2] = Math.round(b);
    raw[o + 3] = Math.round(a * 255);
  }
}

const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(size, 0);
ihdr.writeUInt32BE(size, 4);
ihdr[8] = 8; // bit depth
ihdr[9] = 6; // RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr),
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(out, png);
console.log(`wrote ${out} (${png.length} bytes)`);
