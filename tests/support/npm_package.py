#!/usr/bin/python3
"""Writes a gzip-compressed tar archive shaped like an npm package file,
including entries no honest package holds.

    npm_package.py LAYOUT_FILE OUT_FILE

LAYOUT_FILE is a JSON object:
  "format"   "gnu" (default), "pax" or "ustar"
  "entries"  a list of entries in archive order, each with
      "name"          the path as stored (any text)
      "type"          "file" (default), "dir", "symlink", "hardlink", "char",
                      "block", "fifo", "contiguous"
      "data"          the file's text, or "data_file": a path to copy
      "mode"          permission bits (default 0o644)
      "link"          the target of a link
      "declared"      a size to declare instead of the data's own; the
                      data is then cut or left short as it is
  "truncate"  keep only this many bytes of the compressed output
  "bare_end"  true: no padding after the last entry's data and no
              end-of-archive blocks, so that a declared size beyond the
              data runs into the end of the stream
"""
import gzip
import io
import json
import sys
import tarfile

TYPES = {
    "file": tarfile.REGTYPE,
    "dir": tarfile.DIRTYPE,
    "symlink": tarfile.SYMTYPE,
    "hardlink": tarfile.LNKTYPE,
    "char": tarfile.CHRTYPE,
    "block": tarfile.BLKTYPE,
    "fifo": tarfile.FIFOTYPE,
    "contiguous": tarfile.CONTTYPE,
}
FORMATS = {"gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT, "ustar": tarfile.USTAR_FORMAT}


def main():
    with open(sys.argv[1]) as f:
        layout = json.load(f)
    tar_format = FORMATS[layout.get("format", "gnu")]
    out = io.BytesIO()
    for entry in layout["entries"]:
        info = tarfile.TarInfo(entry["name"])
        info.type = TYPES[entry.get("type", "file")]
        info.mode = entry.get("mode", 0o644)
        info.mtime = 499162500
        if "data_file" in entry:
            with open(entry["data_file"], "rb") as f:
                data = f.read()
        else:
            data = entry.get("data", "").encode()
        if info.type not in (tarfile.REGTYPE, tarfile.CONTTYPE):
            data = b""
        info.linkname = entry.get("link", "")
        if info.type in (tarfile.CHRTYPE, tarfile.BLKTYPE):
            info.devmajor, info.devminor = 1, 3
        info.size = entry.get("declared", len(data))
        out.write(info.tobuf(tar_format, "utf-8", "surrogateescape"))
        out.write(data)
        last = entry is layout["entries"][-1]
        if len(data) % tarfile.BLOCKSIZE and not (last and layout.get("bare_end")):
            out.write(b"\0" * (tarfile.BLOCKSIZE - len(data) % tarfile.BLOCKSIZE))
    if not layout.get("bare_end"):
        out.write(b"\0" * (tarfile.BLOCKSIZE * 2))
    packed = gzip.compress(out.getvalue(), mtime=0)
    if "truncate" in layout:
        packed = packed[: layout["truncate"]]
    with open(sys.argv[2], "wb") as f:
        f.write(packed)


main()
