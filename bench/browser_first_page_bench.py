#!/usr/bin/env python3
"""The embedded browser's cold first page: `open_browser_url` sent to a
quorvalent-headless with a fresh data folder (so its Chromium starts on a
profile never used), until the session announces the page's load event,
beside a plain headless Chromium started on a fresh profile with the same
address, until that page's load event (the page reports it to the loopback
server).

Both sides run under `taskset` on the same cores (QV_BENCH_CPUS, default
"0-3"), in QV_BENCH_PAIRS interleaved pairs (default 15). Printed: the
medians, the ratio of the medians and the median of the pairs' ratios, with
the load average; for ours also the answer of the open and the page's own
load report, so the two sides are compared on the same signal too.

In every pair, bare DevTools clients (devtools_floor.py) open the same page
in a Chromium started as ours is, with no more than the steps of their
shape, to the page's own load report: the floor that those steps cost in
the browser itself, apart from the program that sends them.

  bench/browser_first_page_bench.py path/to/quorvalent-headless [another ...]

With several programs (a build before and after a change), each is measured
in every pair beside the same reference run.
"""

import http.server
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_load_bench import plain_arguments  # noqa: E402
import devtools_floor  # noqa: E402
from headless import Headless  # noqa: E402

CPUS = os.environ.get("QV_BENCH_CPUS", "0-3")
PAIRS = int(os.environ.get("QV_BENCH_PAIRS", "15"))
PAGE = (b"<!doctype html><html><head><title>first page</title></head><body><p>hello</p>"
        b"<script>addEventListener('load', function () { fetch('/loaded').catch(function () {}); });"
        b"</script></body></html>")


class Server:
    def __init__(self):
        self.loaded_at = None
        self.loaded = threading.Event()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if self.path.startswith("/loaded"):
                    owner.loaded_at = time.perf_counter()
                    owner.loaded.set()
                body = PAGE if self.path.startswith("/page") else b"{}"
                self.send_response(200)
                self.send_header("Content-Type", "text/html" if body is PAGE else "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Quiet(http.server.ThreadingHTTPServer):
            # Chromium drops its spare connections when it is killed.
            def handle_error(self, request, client_address):
                pass

        self.httpd = Quiet(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.httpd.server_address[1], path)

    def reset(self):
        self.loaded_at = None
        self.loaded.clear()


def plain(server):
    """Seconds from the spawn of a headless Chromium to its page's load."""
    profile = tempfile.mkdtemp(prefix="qv-bench-first-plain-")
    args = ["taskset", "-c", CPUS] + plain_arguments(profile)
    server.reset()
    start = time.perf_counter()
    process = subprocess.Popen(args + [server.url("/page")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        if not server.loaded.wait(60):
            raise RuntimeError("plain Chromium never loaded the page")
        return server.loaded_at - start
    finally:
        os.killpg(process.pid, 9)
        process.wait()
        shutil.rmtree(profile, ignore_errors=True)


def ours(program, server):
    """Seconds from sending open_browser_url to the session's load event;
    also to the answer and to the page's own load report."""
    tool = Headless(program, launcher=("taskset", "-c", CPUS))
    try:
        # The tool itself is up before the clock starts: its own start is
        # measured elsewhere.
        tool.call("app_runtime_info", {})
        server.reset()
        start = time.perf_counter()
        wanted = tool.send("open_browser_url", {"url": server.url("/page")})
        answered = loaded = None
        requested = False
        for message, arrived in tool._messages():
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError("open_browser_url: %s" % message["error"])
                answered = arrived - start
            payload = message.get("payload") if message.get("event") == "browser://diagnostics-changed" else None
            kind = payload.get("kind") if isinstance(payload, dict) else None
            # The blank page the window starts with makes no request; the
            # first load after the page's own request is the page's.
            if kind == "Network.requestWillBeSent":
                requested = True
            elif kind == "Page.loadEventFired" and requested and loaded is None:
                loaded = arrived - start
            if answered is not None and loaded is not None:
                break
        if loaded is None:
            raise RuntimeError("the session never announced the page's load")
        server.loaded.wait(10)
        reported = server.loaded_at - start if server.loaded_at else float("nan")
        return loaded, answered, reported
    finally:
        tool.close()


def floor(shape, server, scripts):
    """Seconds from the spawn to the page's load report, for a bare client."""
    server.reset()
    start = devtools_floor.open_page(shape, server.url("/page"), server.loaded, scripts, CPUS)
    return server.loaded_at - start


def ms(seconds):
    return "%.1f" % (seconds * 1000)


def main():
    programs = sys.argv[1:]
    server = Server()
    # One of each first, unmeasured: the program files come into the page cache.
    plain(server)
    for program in programs:
        ours(program, server)
    scripts = devtools_floor.page_scripts()
    mine = {program: ([], [], [], []) for program in programs}
    floors = {shape: [] for shape in devtools_floor.SHAPES}
    theirs = []
    for _ in range(PAIRS):
        reference = plain(server)
        theirs.append(reference)
        for shape in devtools_floor.SHAPES:
            floors[shape].append(floor(shape, server, scripts))
        for program in programs:
            loaded, answered, reported = ours(program, server)
            for values, value in zip(mine[program], (loaded, answered, reported, loaded / reference)):
                values.append(value)
    t = statistics.median(theirs)
    print("cold first page, %d interleaved pairs on cores %s, load %.1f %.1f %.1f" % ((PAIRS, CPUS) + os.getloadavg()))
    print("  headless chromium, spawn to the page's load report: median %s ms (best %s)" % (ms(t), ms(min(theirs))))
    for shape in devtools_floor.SHAPES:
        f = statistics.median(floors[shape])
        print("  bare devtools client, %s: spawn to the page's load report: median %s ms, %.2fx" % (shape, ms(f), f / t))
    for program in programs:
        loads, answers, reports, ratios = mine[program]
        m = statistics.median(loads)
        print("  %s" % program)
        print("    open to the session's load event: median %s ms (best %s)" % (ms(m), ms(min(loads))))
        print("    open to its answer: median %s ms" % ms(statistics.median(answers)))
        r = statistics.median(reports)
        print("    open to the page's own load report: median %s ms, %.2fx" % (ms(r), r / t))
        print("    ratio of medians %.2fx, median of pair ratios %.2fx" % (m / t, statistics.median(ratios)))


if __name__ == "__main__":
    main()
