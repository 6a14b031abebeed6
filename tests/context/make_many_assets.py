#!/usr/bin/env python3
"""Writes a folder of many small files with assorted names, to check that the
generated tables find every key and nothing else."""
import os
import shutil
import sys

out = sys.argv[1]
count = int(sys.argv[2])
shutil.rmtree(out, ignore_errors=True)
for i in range(count):
    folder = os.path.join(out, "assets", "d%d" % (i % 7))
    os.makedirs(folder, exist_ok=True)
    name = ["file-%d.js", "File-%d.css", "ção-%d.txt", "x_%d.woff2"][i % 4] % i
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        f.write("content %d\n" % i)
