#!/usr/bin/env python3
"""Checks the icons made by the build against the configured icon list.

usage: check_icons.py ICONS_DIR APP_CONFIG_JSON

The folder must hold exactly the files that the configuration's bundle icon
list names (each "icons/<file>"), and each must be a well-formed image of the
pixel size its name promises: "NxN.png" is N pixels square, "NxN@2x.png" is
2N; icon.ico carries 16, 32, 48 and 256; icon.icns carries 16 up to 512.
Only the standard library is used: the headers are parsed here directly.
"""

import json
import pathlib
import re
import struct
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
ICO_SIZES = {16, 32, 48, 256}
ICNS_REQUIRED_SIZES = {16, 32, 48, 128, 256, 512}
# Element types whose pixel size is fixed by the type itself.
ICNS_TYPE_SIZES = {
    b"is32": 16, b"icp4": 16, b"il32": 32, b"icp5": 32, b"ic11": 32,
    b"ih32": 48, b"icp6": 64, b"ic12": 64, b"it32": 128, b"ic07": 128,
    b"ic08": 256, b"ic13": 256, b"ic09": 512, b"ic14": 512, b"ic10": 1024,
}


class IconError(Exception):
    pass


def png_info(data, what):
    """Returns (width, height, colour type) from a PNG's IHDR chunk."""
    if len(data) < 33 or data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        raise IconError(f"{what}: not a PNG image")
    width, height, _depth, colour_type = struct.unpack(">IIBB", data[16:26])
    return width, height, colour_type


def check_png(path, size):
    width, height, colour_type = png_info(path.read_bytes(), path.name)
    if (width, height) != (size, size):
        raise IconError(f"{path.name}: {width}x{height}, expected {size}x{size}")
    # The rounded corners need an alpha channel (colour type 6: RGBA).
    if colour_type != 6:
        raise IconError(f"{path.name}: PNG colour type {colour_type}, expected RGBA (6)")


def check_ico(path):
    data = path.read_bytes()
    if len(data) < 6:
        raise IconError(f"{path.name}: truncated")
    reserved, kind, count = struct.unpack("<HHH", data[:6])
    if reserved != 0 or kind != 1 or count == 0:
        raise IconError(f"{path.name}: not an ICO file")
    sizes = set()
    for index in range(count):
        entry = data[6 + 16 * index: 22 + 16 * index]
        if len(entry) < 16:
            raise IconError(f"{path.name}: directory truncated")
        width = entry[0] or 256
        height = entry[1] or 256
        length, offset = struct.unpack("<II", entry[8:16])
        image = data[offset: offset + length]
        if length == 0 or len(image) != length:
            raise IconError(f"{path.name}: image {index} lies outside the file")
        if image[:8] == PNG_SIGNATURE:
            inner = png_info(image, f"{path.name} image {index}")[:2]
        else:
            # BITMAPINFOHEADER; the height counts the XOR and AND masks.
            header_size, bmp_width, bmp_height = struct.unpack("<Iii", image[:12])
            if header_size < 40:
                raise IconError(f"{path.name}: image {index} has no bitmap header")
            inner = (bmp_width, bmp_height // 2)
        if inner != (width, height) or width != height:
            raise IconError(f"{path.name}: image {index} is {inner[0]}x{inner[1]}, "
                            f"directory says {width}x{height}")
        sizes.add(width)
    if sizes != ICO_SIZES:
        raise IconError(f"{path.name}: sizes {sorted(sizes)}, expected {sorted(ICO_SIZES)}")


def check_icns(path):
    data = path.read_bytes()
    if len(data) < 8 or data[:4] != b"icns":
        raise IconError(f"{path.name}: not an ICNS file")
    (total,) = struct.unpack(">I", data[4:8])
    if total != len(data):
        raise IconError(f"{path.name}: header says {total} bytes, file has {len(data)}")
    sizes = set()
    offset = 8
    while offset < len(data):
        kind = data[offset: offset + 4]
        (length,) = struct.unpack(">I", data[offset + 4: offset + 8])
        if length < 8 or offset + length > len(data):
            raise IconError(f"{path.name}: element {kind!r} runs past the end")
        body = data[offset + 8: offset + length]
        if kind in ICNS_TYPE_SIZES:
            size = ICNS_TYPE_SIZES[kind]
            if body[:8] == PNG_SIGNATURE:
                width, height, _ = png_info(body, f"{path.name} {kind!r}")
                if (width, height) != (size, size):
                    raise IconError(f"{path.name}: {kind!r} holds {width}x{height}")
            sizes.add(size)
        offset += length
    missing = ICNS_REQUIRED_SIZES - sizes
    if missing:
        raise IconError(f"{path.name}: no element for sizes {sorted(missing)}")


def expected_png_size(name):
    match = re.fullmatch(r"(\d+)x(\d+)(?:@(\d+)x)?\.png", name)
    if not match or match[1] != match[2]:
        raise IconError(f"{name}: cannot tell the size from the name")
    return int(match[1]) * int(match[3] or 1)


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    icons_dir = pathlib.Path(argv[1])
    config = json.loads(pathlib.Path(argv[2]).read_text(encoding="utf-8"))
    configured = config["bundle"]["icon"]
    try:
        names = []
        for entry in configured:
            if not entry.startswith("icons/") or "/" in entry[len("icons/"):]:
                raise IconError(f"configured icon {entry!r} is not directly under icons/")
            names.append(entry[len("icons/"):])
        present = sorted(p.name for p in icons_dir.iterdir()) if icons_dir.is_dir() else []
        if present != sorted(names):
            raise IconError(f"{icons_dir} holds {present}, expected {sorted(names)}")
        for name in names:
            path = icons_dir / name
            if name.endswith(".png"):
                check_png(path, expected_png_size(name))
            elif name.endswith(".ico"):
                check_ico(path)
            elif name.endswith(".icns"):
                check_icns(path)
            else:
                raise IconError(f"{name}: unknown icon format")
    except (IconError, OSError, struct.error) as error:
        print(f"FAIL: {error}", file=sys.stderr)
        return 1
    print(f"ok: {len(names)} icons in {icons_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
