#!/usr/bin/env python3
"""Collection import beside reference tools, on generated files.

  postman    api_preview_import + api_apply_import of a 5,000-request Postman
             collection in nested folders, beside `newman run` of the same file
             limited to one single-request folder (newman loads the whole
             collection). newman comes from npm into a temporary folder.
  insomnia5  api_preview_import of a ~10 MiB Insomnia v5 YAML file (~30,000
             resources) beside python3 PyYAML's CSafeLoader loading it.
  insomnia4  api_preview_import of a ~10 MiB Insomnia v4 export (30,000
             resources) beside python3 json.load, and of half of it (15,000),
             to see the time grow with the resources.

The commands run in quorvalent-headless (the real command surface); their
time is from request to answer, and the headless tool's CPU time (user + sys
from /proc) is read around each call. References are timed as child
processes (wall and user + sys). Runs alternate and repeat QV_BENCH_REPEAT
times (default 3); medians are printed with the load average. Generated files
are deleted at the end.

  bench/api_import_bench.py path/to/quorvalent-headless [postman|insomnia5|insomnia4 ...]
"""

import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from headless import Headless

REPEAT = int(os.environ.get("QV_BENCH_REPEAT", "3"))


def measured_call(headless, command, args):
    """The answer, the wall seconds and the tool's CPU seconds of one call."""
    cpu = headless.cpu_seconds()
    answer, wall = headless.timed_call(command, args)
    return answer, wall, headless.cpu_seconds() - cpu


def run_child(argv, **kwargs):
    """Wall and user + sys seconds of one child process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def report(name, ours, reference, reference_name):
    ours_wall = statistics.median(w for w, _ in ours)
    ours_cpu = statistics.median(c for _, c in ours)
    ref_wall = statistics.median(w for w, _ in reference)
    ref_cpu = statistics.median(c for _, c in reference)
    print(f"{name}: ours {ours_wall:.3f} s wall / {ours_cpu:.3f} s cpu; {reference_name} {ref_wall:.3f} s wall / "
          f"{ref_cpu:.3f} s cpu; cpu ratio {ours_cpu / ref_cpu:.2f}x, wall ratio {ours_wall / ref_wall:.2f}x; "
          f"load {os.getloadavg()[0]:.1f}")


# ---- generated files ----------------------------------------------------------

def postman_collection(requests):
    """Folders 3 levels deep, 10 per level, requests spread over the leaves; the
    first top-level folder "Um" holds a single request."""
    items = [{"name": "Um", "item": [{"name": "único", "request": {"method": "GET", "url": "http://127.0.0.1:9/"}}]}]
    per_leaf = max(1, requests // 1000)
    count = 0
    for a in range(10):
        level_a = {"name": f"A{a}", "item": []}
        for b in range(10):
            level_b = {"name": f"B{b}", "item": []}
            for c in range(10):
                leaf = {"name": f"C{c}", "item": []}
                for _ in range(per_leaf):
                    if count >= requests - 1:
                        break
                    leaf["item"].append({
                        "name": f"request {count}",
                        "request": {
                            "method": "POST",
                            "header": [{"key": "Content-Type", "value": "application/json"},
                                       {"key": "Authorization", "value": "Bearer x"}],
                            "url": {"raw": f"{{{{base}}}}/items/{count}?page=1",
                                    "query": [{"key": "page", "value": "1"}]},
                            "body": {"mode": "raw", "raw": json.dumps({"id": count, "name": "x" * 40}),
                                     "options": {"raw": {"language": "json"}}},
                        },
                    })
                    count += 1
                level_b["item"].append(leaf)
            level_a["item"].append(level_b)
        items.append(level_a)
    return {"info": {"name": "Bench", "schema": "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},
            "variable": [{"key": "base", "value": "http://127.0.0.1:9"}], "item": items}


def insomnia_v5_yaml(resources):
    """A v5 collection file written as block YAML: folders of 30 requests."""
    lines = ["type: collection.insomnia.rest/5.0", "name: Bench", "collection:"]
    made = 0
    folder = 0
    while made < resources:
        lines += [f"  - name: Pasta {folder}", "    meta:", f"      sortKey: {folder}", "    children:"]
        made += 1
        for i in range(min(29, resources - made)):
            lines += [
                f"      - name: Request {folder}-{i}",
                "        method: POST",
                f"        url: https://a.test/{i}?page=1",
                "        headers:",
                "          - name: Content-Type",
                "            value: application/json",
                "          - name: X-Trace",
                f"            value: trace-{folder}-{i}",
                "        body:",
                "          mimeType: application/json",
                "          text: '{\"id\": 1, \"name\": \"" + "x" * 4 + "\"}'",
                "        meta:",
                f"          sortKey: {i}",
            ]
            made += 1
        folder += 1
    return "\n".join(lines) + "\n"


def insomnia_v4(resources):
    items = [{"_id": "wrk", "_type": "workspace", "name": "Bench"}]
    group = None
    for i in range(resources - 1):
        if i % 30 == 0:
            group = f"fld_{i}"
            items.append({"_id": group, "_type": "request_group", "parentId": "wrk", "name": f"Pasta {i}",
                          "metaSortKey": i})
            continue
        items.append({"_id": f"req_{i}", "_type": "request", "parentId": group, "name": f"R{i}",
                      "method": "POST", "url": f"https://a.test/{i}", "metaSortKey": -i,
                      "headers": [{"name": "Content-Type", "value": "application/json"},
                                  {"name": "X-Trace", "value": f"trace-{i}"}],
                      "body": {"mimeType": "application/json", "text": json.dumps({"id": i, "name": "x"})}})
    return {"_type": "export", "__export_format": 4, "resources": items}


# ---- measurements -------------------------------------------------------------

def bench_postman(binary, folder):
    path = os.path.join(folder, "postman.json")
    with open(path, "w") as out:
        json.dump(postman_collection(5000), out)
    npm_dir = os.path.join(folder, "npm")
    subprocess.run(["npm", "install", "--silent", "--prefix", npm_dir, "newman"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    newman = os.path.join(npm_dir, "node_modules", ".bin", "newman")
    ours, reference = [], []
    for _ in range(REPEAT):
        headless = Headless(binary)
        preview, wall_p, cpu_p = measured_call(headless, "api_preview_import", {"path": path})
        _, wall_a, cpu_a = measured_call(headless, "api_apply_import", {"path": path, "expectedSha256": preview["sourceSha256"]})
        headless.close()
        ours.append((wall_p + wall_a, cpu_p + cpu_a))
        reference.append(run_child([newman, "run", path, "--folder", "Um", "--timeout-request", "200"]))
    print(f"postman file: {os.path.getsize(path)} bytes, {preview['requestCount']} requests, "
          f"{preview['folderCount']} folders")
    report("postman preview+apply", ours, reference, "newman run --folder")


def bench_insomnia5(binary, folder):
    path = os.path.join(folder, "insomnia5.yaml")
    with open(path, "w") as out:
        out.write(insomnia_v5_yaml(int(os.environ.get("QV_BENCH_V5_RESOURCES", "30000"))))
    loader = "import yaml,sys; yaml.load(open(sys.argv[1]), Loader=yaml.CSafeLoader)"
    ours, reference = [], []
    headless = Headless(binary)
    for _ in range(REPEAT):
        preview, wall, cpu = measured_call(headless, "api_preview_import", {"path": path})
        ours.append((wall, cpu))
        reference.append(run_child([sys.executable, "-c", loader, path]))
    headless.close()
    print(f"insomnia v5 file: {os.path.getsize(path)} bytes, {preview['requestCount']} requests, "
          f"{preview['folderCount']} folders")
    report("insomnia v5 preview", ours, reference, "PyYAML CSafeLoader")


def bench_insomnia4(binary, folder):
    loader = "import json,sys; json.load(open(sys.argv[1]))"
    headless = Headless(binary)
    for resources in (15000, 30000):
        path = os.path.join(folder, f"insomnia4-{resources}.json")
        with open(path, "w") as out:
            json.dump(insomnia_v4(resources), out)
        ours, reference = [], []
        for _ in range(REPEAT):
            preview, wall, cpu = measured_call(headless, "api_preview_import", {"path": path})
            ours.append((wall, cpu))
            reference.append(run_child([sys.executable, "-c", loader, path]))
        print(f"insomnia v4 file: {os.path.getsize(path)} bytes, {resources} resources, "
              f"{preview['requestCount']} requests")
        report(f"insomnia v4 preview ({resources})", ours, reference, "python3 json.load")
    headless.close()


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    binary = sys.argv[1]
    wanted = sys.argv[2:] or ["postman", "insomnia5", "insomnia4"]
    folder = tempfile.mkdtemp(prefix="qv-import-bench-files-")
    try:
        for name in wanted:
            {"postman": bench_postman, "insomnia5": bench_insomnia5, "insomnia4": bench_insomnia4}[name](binary, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
