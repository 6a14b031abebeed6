#!/usr/bin/env python3
"""Turns build inputs into C++ constant data for the application context.

  embed_web_assets.py assets --input DIR --output FILE.cpp --symbol NAME --brotli PATH
      Every file below DIR becomes one entry of an EmbeddedAssetTable: its
      asset path ("/" + path relative to DIR) and one brotli stream of its
      bytes (window 2^22). Pages (".html") get the style-nonce placeholder on
      their <style> elements and a list of the hashes of their inline scripts;
      every ".js" file adds one script hash to the list common to all pages,
      sorted by asset path compared upper-cased. Both maps are perfect-hash
      tables (see context/static_map.h, whose hash this file mirrors).

  embed_web_assets.py icon --ico FILE.ico --size N --output FILE.cpp --symbol NAME
      The N x N image of an icon file (32-bit bitmap entry) as RGBA bytes,
      rows from the top.

Only the Python standard library is used. The output is written only when
its text changes, so that an unchanged input does not recompile anything.
"""

import argparse
import base64
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile

STYLE_NONCE_PLACEHOLDER = "__QV_STYLE_NONCE__"
BROTLI_WINDOW_BITS = 22

M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF


# --- the perfect hash (must stay equal to context/static_map.h) -------------

def _mix(x):
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & M64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & M64
    return x ^ (x >> 31)


def static_map_hash(key, seed):
    h = 0xCBF29CE484222325 ^ seed
    for byte in key:
        h ^= byte
        h = (h * 0x100000001B3) & M64
    a = _mix(h)
    b = _mix(a ^ 0x9E3779B97F4A7C15)
    return a >> 32, a & M32, b & M32  # bucket hash, f1, f2


def slot_of(f1, f2, d1, d2, size):
    return ((d2 + ((f1 * d1) & M32) + f2) & M32) % size


def build_static_map(keys):
    """Returns (seed, displacements, order): order[slot] is the key index."""
    n = len(keys)
    if n == 0:
        return 0, [], []
    bucket_count = (n + 4) // 5
    for seed in range(1, 1 << 16):
        hashes = [static_map_hash(k, seed) for k in keys]
        buckets = [[] for _ in range(bucket_count)]
        for index, (g, _, _) in enumerate(hashes):
            buckets[g % bucket_count].append(index)
        slots = [None] * n
        displacements = [(0, 0)] * bucket_count
        ok = True
        for bucket in sorted(range(bucket_count), key=lambda b: -len(buckets[b])):
            members = buckets[bucket]
            if not members:
                continue
            placed = False
            for d1 in range(n):
                for d2 in range(n):
                    wanted = [slot_of(hashes[i][1], hashes[i][2], d1, d2, n) for i in members]
                    if len(set(wanted)) == len(wanted) and all(slots[s] is None for s in wanted):
                        for s, i in zip(wanted, members):
                            slots[s] = i
                        displacements[bucket] = (d1, d2)
                        placed = True
                        break
                if placed:
                    break
            if not placed:
                ok = False
                break
        if ok:
            return seed, displacements, slots
    raise SystemExit("embed_web_assets: no perfect hash found")


# --- C++ text ----------------------------------------------------------------

def cxx_bytes(data, indent="    "):
    """A sequence of adjacent string literals holding exactly `data`."""
    if not data:
        return '""'
    lines = []
    line = []
    width = 0
    for byte in data:
        if 0x20 <= byte < 0x7F and byte not in (0x22, 0x5C, 0x3F):
            escaped = chr(byte)
        else:
            escaped = "\\%03o" % byte
        line.append(escaped)
        width += len(escaped)
        if width >= 96:
            lines.append('"' + "".join(line) + '"')
            line, width = [], 0
    if line:
        lines.append('"' + "".join(line) + '"')
    return ("\n" + indent).join(lines)


def cxx_string(text):
    return cxx_bytes(text.encode("utf-8"))


def comment_text(text):
    """Text safe inside a // comment: no line breaks, no line splicing."""
    return "".join(c if " " <= c <= "~" and c != "\\" else "?" for c in text)


def write_if_changed(path, text):
    try:
        with open(path, "r", encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


# --- assets ------------------------------------------------------------------

STYLE_TAG = re.compile(rb"<style\b([^>]*)>", re.IGNORECASE)
SCRIPT_ELEMENT = re.compile(rb"<script\b([^>]*)>(.*?)</script\s*>", re.IGNORECASE | re.DOTALL)
SRC_ATTRIBUTE = re.compile(rb"(^|\s)src\s*=", re.IGNORECASE)
NONCE_ATTRIBUTE = re.compile(rb"(^|\s)nonce\s*=", re.IGNORECASE)


def policy_source(data):
    return "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode("ascii") + "'"


def prepare_page(data):
    """The page with style nonces, and the hashes of its inline scripts."""

    def add_nonce(match):
        attributes = match.group(1)
        if NONCE_ATTRIBUTE.search(attributes):
            return match.group(0)
        closing = b"/" if attributes.endswith(b"/") else b""
        if closing:
            attributes = attributes[:-1]
        return b"<style" + attributes + b' nonce="' + STYLE_NONCE_PLACEHOLDER.encode() + b'"' + closing + b">"

    page = STYLE_TAG.sub(add_nonce, data)
    inline = [policy_source(m.group(2)) for m in SCRIPT_ELEMENT.finditer(page) if not SRC_ATTRIBUTE.search(m.group(1))]
    return page, inline


def collect_files(root):
    files = []
    for folder, dirs, names in os.walk(root):
        dirs.sort()
        for name in sorted(names):
            full = os.path.join(folder, name)
            if not os.path.isfile(full):
                continue
            relative = os.path.relpath(full, root).split(os.sep)
            files.append(("/" + "/".join(relative), full))
    files.sort(key=lambda item: item[0].encode("utf-8", "surrogateescape"))
    return files


def compress_all(brotli, contents):
    """One brotli stream per item; one run of the program for all of them."""
    if not contents:
        return []
    with tempfile.TemporaryDirectory() as work:
        names = []
        for index, data in enumerate(contents):
            name = os.path.join(work, str(index))
            with open(name, "wb") as f:
                f.write(data)
            names.append(name)
        for start in range(0, len(names), 500):
            subprocess.run([brotli, "-k", "-f", "-q", "11", "-w", str(BROTLI_WINDOW_BITS), "-S", ".br", "--"]
                           + names[start:start + 500], check=True)
        streams = []
        for name in names:
            with open(name + ".br", "rb") as f:
                streams.append(f.read())
        return streams


def generate_assets(args):
    files = []  # (asset path, bytes as stored)
    script_hashes = []  # (asset path, source)
    page_hashes = []  # (asset path, [source])
    for asset_path, full in collect_files(args.input):
        with open(full, "rb") as f:
            data = f.read()
        if asset_path.endswith(".html"):
            data, inline = prepare_page(data)
            page_hashes.append((asset_path, inline))
        if asset_path.endswith(".js"):
            script_hashes.append((asset_path, policy_source(data)))
        files.append((asset_path, data))
    streams = compress_all(args.brotli, [data for _, data in files])
    entries = [(path, stream) for (path, _), stream in zip(files, streams)]
    script_hashes.sort(key=lambda item: item[0].upper())

    out = []
    out.append("// Generated by tools/embed_web_assets.py; do not edit.\n")
    out.append('#include "context/embedded_assets.h"\n\n')
    out.append("namespace qv::context {\nnamespace {\n\n")

    asset_keys = [path.encode("utf-8", "surrogateescape") for path, _ in entries]
    seed, displacements, order = build_static_map(asset_keys)
    for index, (path, stream) in enumerate(entries):
        out.append("// %s: %d bytes stored\n" % (comment_text(path), len(stream)))
        out.append("constexpr char kStream%d[] =\n    %s;\n" % (index, cxx_bytes(stream)))
    out.append("\n")
    if order:
        out.append("constexpr StaticEntry<std::string_view> kAssets[] = {\n")
        for index in order:
            path = entries[index][0]
            out.append("    {%s, std::string_view(kStream%d, sizeof kStream%d - 1)},\n" %
                       (cxx_bytes(asset_keys[index]), index, index))
        out.append("};\n")
        out.append("constexpr StaticDisplacement kAssetDisplacements[] = {\n")
        out.append("".join("    {%du, %du},\n" % d for d in displacements))
        out.append("};\n\n")

    if script_hashes:
        out.append("constexpr PolicyHash kCommonHashes[] = {\n")
        for path, source in script_hashes:
            out.append("    {PolicyHashKind::Script, %s},  // %s\n" % (cxx_string(source), comment_text(path)))
        out.append("};\n\n")

    page_keys = [path.encode("utf-8", "surrogateescape") for path, _ in page_hashes]
    page_seed, page_displacements, page_order = build_static_map(page_keys)
    for index, (path, sources) in enumerate(page_hashes):
        if sources:
            out.append("constexpr PolicyHash kPageHashes%d[] = {\n" % index)
            out.append("".join("    {PolicyHashKind::Script, %s},\n" % cxx_string(s) for s in sources))
            out.append("};\n")
    if page_order:
        out.append("constexpr StaticEntry<std::span<const PolicyHash>> kPages[] = {\n")
        for index in page_order:
            value = "std::span<const PolicyHash>(kPageHashes%d)" % index if page_hashes[index][1] else "{}"
            out.append("    {%s, %s},\n" % (cxx_bytes(page_keys[index]), value))
        out.append("};\n")
        out.append("constexpr StaticDisplacement kPageDisplacements[] = {\n")
        out.append("".join("    {%du, %du},\n" % d for d in page_displacements))
        out.append("};\n\n")

    out.append("}  // namespace\n\n")
    out.append("EmbeddedAssetTable %s() {\n" % args.symbol)
    out.append("  return EmbeddedAssetTable{\n")
    if order:
        out.append("      StaticMap<std::string_view>(%du, kAssetDisplacements, kAssets),\n" % seed)
    else:
        out.append("      StaticMap<std::string_view>(),\n")
    out.append("      %s,\n" % ("std::span<const PolicyHash>(kCommonHashes)" if script_hashes else "{}"))
    if page_order:
        out.append("      StaticMap<std::span<const PolicyHash>>(%du, kPageDisplacements, kPages),\n" % page_seed)
    else:
        out.append("      StaticMap<std::span<const PolicyHash>>(),\n")
    out.append("  };\n}\n\n}  // namespace qv::context\n")
    write_if_changed(args.output, "".join(out))


# --- icon --------------------------------------------------------------------

def icon_rgba(ico, size):
    reserved, kind, count = struct.unpack_from("<HHH", ico, 0)
    if reserved != 0 or kind != 1:
        raise SystemExit("embed_web_assets: not an icon file")
    for i in range(count):
        width, height, _, _, _, _, length, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        width = width or 256
        height = height or 256
        if width != size or height != size:
            continue
        image = ico[offset:offset + length]
        if image[:8] == b"\x89PNG\r\n\x1a\n":
            raise SystemExit("embed_web_assets: the %dx%d image is a PNG; a 32-bit bitmap is expected" % (size, size))
        header, bmp_width, bmp_height, _, bits, compression = struct.unpack_from("<IiiHHI", image, 0)
        if bmp_width != size or abs(bmp_height) != 2 * size or bits != 32 or compression != 0:
            raise SystemExit("embed_web_assets: the %dx%d image is not a 32-bit bitmap" % (size, size))
        pixels = image[header:header + size * size * 4]
        rows = [pixels[r * size * 4:(r + 1) * size * 4] for r in range(size)]
        if bmp_height > 0:  # bottom-up
            rows.reverse()
        out = bytearray()
        for row in rows:
            for x in range(size):
                b, g, r, a = row[4 * x:4 * x + 4]
                out += bytes((r, g, b, a))
        return bytes(out)
    raise SystemExit("embed_web_assets: no %dx%d image in the icon file" % (size, size))


def generate_icon(args):
    with open(args.ico, "rb") as f:
        rgba = icon_rgba(f.read(), args.size)
    text = ("// Generated by tools/embed_web_assets.py; do not edit.\n"
            "#include <string_view>\n\n"
            "namespace qv::context {\n\n"
            "// %dx%d RGBA, rows from the top.\n"
            "std::string_view %s() {\n"
            "  static constexpr char kPixels[] =\n      %s;\n"
            "  return std::string_view(kPixels, sizeof kPixels - 1);\n"
            "}\n\n}  // namespace qv::context\n") % (args.size, args.size, args.symbol, cxx_bytes(rgba, "      "))
    write_if_changed(args.output, text)


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    assets = commands.add_parser("assets")
    assets.add_argument("--input", required=True)
    assets.add_argument("--output", required=True)
    assets.add_argument("--symbol", required=True)
    assets.add_argument("--brotli", default="brotli")
    icon = commands.add_parser("icon")
    icon.add_argument("--ico", required=True)
    icon.add_argument("--size", type=int, required=True)
    icon.add_argument("--output", required=True)
    icon.add_argument("--symbol", required=True)
    args = parser.parse_args()
    if args.command == "assets":
        generate_assets(args)
    else:
        generate_icon(args)


if __name__ == "__main__":
    sys.exit(main())
