"""Pixels of a screenshot and the contrast between them, as the eye meets them in the real window:
for checks that computed styles cannot answer (text over pictures, scrims, anti-aliased glyphs)."""
import struct
import subprocess
from collections import Counter


def decode(png):
    """(width, height, [(r, g, b), ...]) of a PNG (ImageMagick does the decoding)."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    width, height = struct.unpack(">II", png[16:24])
    raw = subprocess.run(["convert", "png:-", "-alpha", "remove", "-depth", "8", "rgb:-"], input=png,
                         capture_output=True, check=True, timeout=30).stdout
    if len(raw) != width * height * 3:
        raise ValueError(f"{len(raw)} bytes of pixels for {width}x{height}")
    return width, height, [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]


def luminance(rgb):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def ratio(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def text_contrast(png):
    """(ratio, text colour, background colour) of a screenshot of one piece of text: the background is
    the commonest colour, the text the colour that stands out most from it among the glyphs' pixels
    (the darkest or brightest few, so that one stray pixel of an edge does not count)."""
    _, _, pixels = decode(png)
    background = Counter(pixels).most_common(1)[0][0]
    by_contrast = sorted(((ratio(p, background), p) for p in set(pixels)), reverse=True)
    counts = Counter(pixels)
    # the strongest colour that at least a few pixels share
    needed = max(3, len(pixels) // 400)
    seen = 0
    for value, colour in by_contrast:
        seen += counts[colour]
        if seen >= needed:
            return value, colour, background
    return 1.0, background, background
