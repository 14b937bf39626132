# Draws the program's icons (a blue rounded square with a white arrow into a bracket) into the folder given:
#     python3 draw_icons.py app/desktop/icons
# The PNG files and icon.ico in this folder were made with it.
import struct, zlib, sys, os
out = sys.argv[1]
def inside(x, y):
    # coordinates in 0..1; returns colour (r,g,b,a)
    # rounded square spanning 0.04..0.96
    lo, hi, rr = 0.04, 0.96, 0.18
    qx = min(max(x, lo + rr), hi - rr); qy = min(max(y, lo + rr), hi - rr)
    if (x - qx) ** 2 + (y - qy) ** 2 > rr * rr:
        return (0, 0, 0, 0)
    t = y
    base = (int(37 + (29 - 37) * t), int(99 + (78 - 99) * t), int(235 + (216 - 235) * t), 255)
    white = (255, 255, 255, 255)
    # arrow shaft
    if 0.22 <= x <= 0.52 and 0.44 <= y <= 0.56:
        return white
    # arrow head: triangle from (0.50,0.30) (0.50,0.70) (0.68,0.50)
    if 0.50 <= x <= 0.68 and abs(y - 0.5) <= (0.68 - x) * (0.20 / 0.18):
        return white
    # bracket on the right
    if 0.72 <= x <= 0.80 and 0.26 <= y <= 0.74:
        return white
    return base
def render(size, ss=4):
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(ss):
                for sx in range(ss):
                    c = inside((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size)
                    a = c[3]
                    acc[0] += c[0] * a; acc[1] += c[1] * a; acc[2] += c[2] * a; acc[3] += a
            n = ss * ss
            a = acc[3] / n
            if acc[3]:
                row += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(a)])
            else:
                row += bytes([0, 0, 0, 0])
        rows.append(bytes(row))
    raw = b"".join(rows)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
pngs = {}
for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
    pngs[size] = render(size)
    open(os.path.join(out, name), "wb").write(pngs[size])
# icon.ico: PNG-compressed entries of 16, 32, 48 and 256 pixels
entries = [(s, pngs.get(s) or render(s)) for s in (16, 32, 48, 256)]
header = struct.pack("<HHH", 0, 1, len(entries))
offset = 6 + 16 * len(entries)
directory = b""; data = b""
for s, png in entries:
    directory += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(png), offset + len(data))
    data += png
open(os.path.join(out, "icon.ico"), "wb").write(header + directory + data)
