#!/usr/bin/env python3
"""Start-up and round trip of quorvalent-headless, each beside a reference.

Start-up: the tool is started with a fresh data folder, again with an
existing one (the folder a first run left, with its stores and logs), and
again with a long history (an existing folder whose API history holds 2,000
entries of real sends to a local HTTP server, and whose agent conversation
library holds QV_BENCH_CONVERSATIONS conversations, default 20,000, in 200
projects); each answers one app_runtime_info and ends at the end of its
input; beside it `true` (the cost of starting any process). Reported: median
wall time to the first answer and median CPU (user + system) of the whole
run, over QV_BENCH_STARTS runs (default 30), the four interleaved; the goal
is the first answer within 30 ms in each.

Round trip: QV_BENCH_TRIPS (default 5,000) app_runtime_info calls one at a
time through one running tool, beside `cat` echoing a line of the same size
on the same kind of pipe. Reported: p50 and p99 in microseconds.

  bench/startup_bench.py path/to/quorvalent-headless
"""

import hashlib
import http.server
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless import Headless  # noqa: E402

STARTS = int(os.environ.get("QV_BENCH_STARTS", "30"))
TRIPS = int(os.environ.get("QV_BENCH_TRIPS", "5000"))
REQUEST = b'{"id":1,"command":"app_runtime_info","args":{}}\n'
HISTORY_ENTRIES = 2000
CONVERSATIONS = int(os.environ.get("QV_BENCH_CONVERSATIONS", "20000"))
PROJECTS = 200


class Answer(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = json.dumps({"pedido": self.path, "itens": [{"sku": f"SKU-{i}", "nome": "Café torrado"}
                                                           for i in range(8)]}).encode()
        self.send_response(201)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def fill_long_history(program, data_dir):
    """2,000 API history entries of real sends, and a long agent conversation
    library, in `data_dir`."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    tool = Headless(program, data_dir=data_dir)
    try:
        collection = tool.call("api_create_collection", {"name": "Bench"})
        tool.call("api_set_history_retention", {"retention": {
            "maxEntries": HISTORY_ENTRIES, "maxBodies": 50, "maxAgeDays": 30, "maxDiskBytes": 268435456,
            "saveResponseBodies": True}})
        request = {"collectionId": collection["id"], "name": "Criar pedido", "method": "POST",
                   "url": f"http://127.0.0.1:{server.server_port}/api/v2/pedidos?expand=itens",
                   "headers": [{"id": f"h{i}", "key": f"X-Cabecalho-{i}", "value": "valor " * 8, "enabled": True}
                               for i in range(6)],
                   "body": {"mode": "json", "text": json.dumps({"pedido": 1, "itens": ["Café"] * 20})}}
        for i in range(HISTORY_ENTRIES):
            tool.call("api_send_request", {"executionId": f"fill-{i}", "input": request})
    finally:
        tool.close()
        server.shutdown()
    account = hashlib.sha256(b"chatgpt|usuario@example.com").hexdigest()
    projects = [{"id": f"00000000-0000-4000-8000-{100000000000 + i}", "name": f"Projeto {i}",
                 "createdAt": 1700000000 + i, "updatedAt": 1700000000 + i, "sortOrder": i,
                 "instructions": "i" * 200, "workspaceBindings": []} for i in range(PROJECTS)]
    conversations = [{"threadId": f"019a0000-0000-7000-8000-{100000000000 + i}",
                      "title": f"Conversa sobre o módulo {i % 997}", "contextLabel": "Local",
                      "workspace": f"/home/user/projetos/app-{i % 40}", "updatedAt": 1700000000 + i,
                      "projectId": projects[i % PROJECTS]["id"] if i % 2 == 0 else None, "archived": i % 11 == 0}
                     for i in range(CONVERSATIONS)]
    with open(os.path.join(data_dir, "codex-history.json"), "w", encoding="utf-8") as out:
        json.dump({"schemaVersion": 2, "accounts": {account: conversations}, "projects": {account: projects}}, out,
                  indent=2, ensure_ascii=False)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def start_once(argv, stdin_bytes, wants_answer):
    """Wall seconds to the first line on stdout (or to the end), CPU seconds."""
    cpu = children_cpu()
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    process.stdin.write(stdin_bytes)
    process.stdin.close()
    first = None
    if wants_answer:
        process.stdout.readline()
        first = time.perf_counter() - start
    process.stdout.read()
    process.wait()
    if first is None:
        first = time.perf_counter() - start
    return first, children_cpu() - cpu


def round_trips(process):
    out = []
    for _ in range(TRIPS):
        start = time.perf_counter()
        process.stdin.write(REQUEST)
        process.stdin.flush()
        process.stdout.readline()
        out.append((time.perf_counter() - start) * 1e6)
    out.sort()
    return out[len(out) // 2], out[len(out) * 99 // 100]


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    program = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="qv-startup-bench-")
    try:
        ours_first, ours_cpu, true_wall, true_cpu = [], [], [], []
        kept_first, kept_cpu = [], []
        long_first, long_cpu = [], []
        kept_dir = os.path.join(work, "kept")
        start_once([program, "--data-dir", kept_dir], REQUEST, True)
        long_dir = os.path.join(work, "long")
        fill_long_history(program, long_dir)
        api_bytes = os.path.getsize(os.path.join(long_dir, "api_client.json"))
        codex_bytes = os.path.getsize(os.path.join(long_dir, "codex-history.json"))
        for index in range(STARTS):
            data_dir = os.path.join(work, f"data{index}")
            first, cpu = start_once([program, "--data-dir", data_dir], REQUEST, True)
            ours_first.append(first)
            ours_cpu.append(cpu)
            first, cpu = start_once([program, "--data-dir", kept_dir], REQUEST, True)
            kept_first.append(first)
            kept_cpu.append(cpu)
            first, cpu = start_once([program, "--data-dir", long_dir], REQUEST, True)
            long_first.append(first)
            long_cpu.append(cpu)
            wall, cpu = start_once(["true"], b"", False)
            true_wall.append(wall)
            true_cpu.append(cpu)
            shutil.rmtree(data_dir, ignore_errors=True)
        print(f"load average {os.getloadavg()[0]:.2f}; {STARTS} starts each")
        print(f"start-up  ours, fresh data folder: first answer {statistics.median(ours_first) * 1000:.1f} ms, "
              f"CPU {statistics.median(ours_cpu) * 1000:.1f} ms")
        print(f"start-up  ours, existing data folder: first answer {statistics.median(kept_first) * 1000:.1f} ms, "
              f"CPU {statistics.median(kept_cpu) * 1000:.1f} ms")
        print(f"start-up  ours, long history ({HISTORY_ENTRIES} API history entries, api_client.json "
              f"{api_bytes / 1e6:.1f} MB; {CONVERSATIONS} conversations, codex-history.json "
              f"{codex_bytes / 1e6:.1f} MB): first answer {statistics.median(long_first) * 1000:.1f} ms, "
              f"CPU {statistics.median(long_cpu) * 1000:.1f} ms")
        print(f"start-up  true: ends after {statistics.median(true_wall) * 1000:.1f} ms, "
              f"CPU {statistics.median(true_cpu) * 1000:.1f} ms")

        tool = subprocess.Popen([program, "--data-dir", os.path.join(work, "trips")], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        cat = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        for _ in range(2):  # interleaved halves, so that both see the same load
            ours = round_trips(tool)
            echo = round_trips(cat)
            print(f"round trip ours p50 {ours[0]:.1f} us p99 {ours[1]:.1f} us; cat p50 {echo[0]:.1f} us "
                  f"p99 {echo[1]:.1f} us; p50 x{ours[0] / echo[0]:.2f}")
        for process in (tool, cat):
            process.stdin.close()
            process.wait(timeout=60)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
