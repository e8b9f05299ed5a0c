import { crc32, deflateSync } from "node:zlib";

function chunk(type: string, data: Buffer): Buffer {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td) >>> 0);
  return Buffer.concat([len, td, crc]);
}

/** Encodes an RGBA image as PNG. `pixel` returns [r, g, b, a] for each coordinate. */
export function encodePng(width: number, height: number, pixel: (x: number, y: number) => [number, number, number, number]): Buffer {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  let o = 0;
  for (let y = 0; y < height; y++) {
    raw[o++] = 0;
    for (let x = 0; x < width; x++) {
      const [r, g, b, a] = pixel(x, y);
      raw[o++] = r;
      raw[o++] = g;
      raw[o++] = b;
      raw[o++] = a;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  const sig = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([sig, chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw, { level: 9 })), chunk("IEND", Buffer.alloc(0))]);
}

/** Background picture: a diagonal gradient between two colours. */
export function gradientPng(width: number, height: number, from: [number, number, number], to: [number, number, number]): Buffer {
  return encodePng(width, height, (x, y) => {
    const t = (x / width + y / height) / 2;
    return [0, 1, 2].map((i) => Math.round(from[i]! + (to[i]! - from[i]!) * t)).concat(255) as [number, number, number, number];
  });
}

/** 64x64 skin texture with a head face and hat layer in the given colours. */
export function skinPng(skin: [number, number, number], hat: [number, number, number]): Buffer {
  return encodePng(64, 64, (x, y) => {
    const inHead = y < 16 && x < 32;
    const inHat = y < 16 && x >= 32 && x < 64;
    if (inHead) {
      const eye = y === 12 && (x === 10 || x === 13);
      return eye ? [20, 20, 60, 255] : [...skin, 255] as [number, number, number, number];
    }
    if (inHat) return (x + y) % 5 === 0 ? [...hat, 255] as [number, number, number, number] : [0, 0, 0, 0];
    return y < 32 ? [...hat, 255] as [number, number, number, number] : [...skin, 255] as [number, number, number, number];
  });
}
