#!/usr/bin/env python3
"""A page firing 5,000 fetches and 5,000 console logs, opened through
quorvalent-headless in the browser's own Chromium with its capture on,
beside the same Chromium loading the same page with no DevTools domain
enabled (a plain headless start on the address).

Reported: seconds from the open until the page's last request reaches the
loopback server, for both, and their ratio; the tool's CPU seconds.

  bench/browser_load_bench.py path/to/quorvalent-headless
"""

import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless import Headless  # noqa: E402

COUNT = int(os.environ.get("QV_BENCH_REQUESTS", "5000"))
# Chromium refuses a page thousands of requests pending at once, so they go
# out a hundred at a time.
PAGE = ("<!doctype html><title>load</title><script>(async function () {"
        "for (let b = 0; b < %d; b += 100) { const batch = [];"
        "for (let i = b; i < Math.min(b + 100, %d); i++) { console.log('log ' + i);"
        "batch.push(fetch('/r?i=' + i + '&token=t').catch(function () {})); }"
        "await Promise.all(batch); } })();</script>" % (COUNT, COUNT)).encode()


class Server:
    def __init__(self):
        self.count = 0
        self.last = None
        self.done = threading.Event()
        self.lock = threading.Lock()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                body = PAGE if self.path.startswith("/page") else b"{}"
                self.send_response(200)
                self.send_header("Content-Type", "text/html" if body is PAGE else "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                if self.path.startswith("/r?"):
                    with owner.lock:
                        owner.count += 1
                        last = owner.count == COUNT
                    if last:
                        owner.last = time.perf_counter()
                        owner.done.set()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.httpd.server_address[1], path)

    def reset(self):
        self.count = 0
        self.last = None
        self.done.clear()


def chromium():
    for path in ("/usr/lib/chromium/chromium", shutil.which("chromium")):
        if path and os.access(path, os.X_OK):
            return path
    sys.exit("chromium is not installed")


def plain_arguments(profile):
    """A plain headless Chromium on a fresh `profile`, its address to follow."""
    args = [chromium(), "--headless=new", "--user-data-dir=" + profile, "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync"]
    if os.geteuid() == 0:
        args += ["--no-sandbox", "--disable-gpu"]
    return args


def plain(server):
    profile = tempfile.mkdtemp(prefix="qv-bench-plain-")
    args = plain_arguments(profile)
    server.reset()
    start = time.perf_counter()
    process = subprocess.Popen(args + [server.url("/page")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server.done.wait(120)
    elapsed = server.last - start
    process.kill()
    process.wait()
    shutil.rmtree(profile, ignore_errors=True)
    return elapsed


def ours(program, server):
    tool = Headless(program)
    try:
        server.reset()
        start = time.perf_counter()
        tool.call("open_browser_url", {"url": server.url("/page")})
        # The capture announces every event on the tool's output, which must
        # keep flowing while the page runs.
        events = {"count": 0}

        def drain():
            for _ in tool._messages():
                events["count"] += 1

        threading.Thread(target=drain, daemon=True).start()
        server.done.wait(120)
        elapsed = server.last - start
        cpu = tool.cpu_seconds()
        return elapsed, cpu
    finally:
        tool.close()


def main():
    program = sys.argv[1]
    server = Server()
    plain_s = plain(server)
    ours_s, cpu = ours(program, server)
    print("requests and logs: %d each" % COUNT)
    print("plain Chromium, last request after: %.3f s" % plain_s)
    print("quorvalent-headless with capture, last request after: %.3f s (tool CPU %.2f s)" % (ours_s, cpu))
    print("ratio: %.2fx" % (ours_s / plain_s))


if __name__ == "__main__":
    main()
