#!/usr/bin/env python3
"""Local DOCX export and local image reading through quorvalent-headless,
each beside a reference on the same bytes.

Export: a 64 MiB DOCX (python-docx document plus a stored 64 MiB-sized
filler part) through documents_export_local, beside `base64 -d` into a file
followed by `sync`. Image: documents_read_local_image of an 8 MiB PNG beside
`base64` of the file. Reported: median wall seconds of QV_BENCH_RUNS runs
(default 5) and the ratio; the tool's peak RSS against the base64 text.

  bench/documents_bench.py path/to/quorvalent-headless
"""

import base64
import io
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless import Headless  # noqa: E402

RUNS = int(os.environ.get("QV_BENCH_RUNS", "5"))


def make_docx(size):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        z.writestr("_rels/.rels", "<Relationships/>")
        z.writestr("word/document.xml", "<w:document/>")
        z.writestr("word/media/filler.bin", os.urandom(size - 1024))
    return buf.getvalue()


def make_png(size):
    header = b"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR" + (100).to_bytes(4, "big") * 2 + b"\x08\x02\x00\x00\x00"
    return header + os.urandom(size - len(header))


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    program = sys.argv[1]
    work = tempfile.mkdtemp(prefix="qv-docs-bench-")
    docx = make_docx(64 * 1024 * 1024 - 4096)
    text = base64.b64encode(docx).decode()
    with open(os.path.join(work, "in.b64"), "w") as f:
        f.write(text)
    png = os.path.join(work, "big.png")
    with open(png, "wb") as f:
        f.write(make_png(8 * 1024 * 1024))

    tool = Headless(program)
    ours, ref, img, img_ref = [], [], [], []
    for i in range(RUNS):
        target = os.path.join(work, "out%d.docx" % i)
        ours.append(timed(lambda: tool.call("documents_export_local", {"path": target, "contentBase64": text})))
        ref_target = os.path.join(work, "ref%d.docx" % i)
        ref.append(timed(lambda: subprocess.run(
            "base64 -d %s > %s && sync" % (os.path.join(work, "in.b64"), ref_target), shell=True, check=True)))
        img.append(timed(lambda: tool.call("documents_read_local_image", {"path": png})))
        img_ref.append(timed(lambda: subprocess.run(["base64", "-w0", png], stdout=subprocess.DEVNULL, check=True)))
    rss = tool.status_kib("VmHWM") * 1024
    tool.close()
    e, r, i_, ir = (statistics.median(x) for x in (ours, ref, img, img_ref))
    print(json.dumps({
        "export_local_s": round(e, 3), "base64_d_sync_s": round(r, 3), "export_ratio": round(e / r, 2),
        "read_image_s": round(i_, 3), "base64_s": round(ir, 3), "image_ratio": round(i_ / ir, 2),
        "peak_rss_over_text": round(rss / len(text), 2) if rss else None,
    }))


if __name__ == "__main__":
    main()
