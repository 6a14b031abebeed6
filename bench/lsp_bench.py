#!/usr/bin/env python3
"""Language-server document sync through quorvalent-headless, beside a
direct client that sends the same frames to the same server over pipes.

Latency: QV_BENCH_CHANGES (default 300) lsp_document_change calls, each timed
until the "lsp://snapshot" event that carries the new diagnostics; the direct
client times didChange until the server's publication. The server is the
scripted fake (tests/fakes/lsp_server.py, publishing at once) and, when
QV_TEST_LSP_NPM_BIN names the pinned npm folder, typescript-language-server.
Reported: p50 and p99 in milliseconds and their ratios.

Throughput: 100 changes of a 2 MiB document, changes per second through the
tool and directly, with the tool's resident memory before and after.

  bench/lsp_bench.py path/to/quorvalent-headless
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless import Headless  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAKE = os.path.join(ROOT, "tests", "fakes", "lsp_server.py")
CHANGES = int(os.environ.get("QV_BENCH_CHANGES", "300"))


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class DirectClient:
    """The same server driven straight over its pipes."""

    def __init__(self, argv, folder, env):
        self.process = subprocess.Popen(argv, cwd=folder, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, bufsize=0)
        self.folder = folder
        self.send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                   "params": {"processId": os.getpid(), "rootUri": "file://" + folder, "capabilities": {}}})
        self.until(lambda m: m.get("id") == 1)
        self.send({"jsonrpc": "2.0", "method": "initialized", "params": {}})

    def send(self, message):
        body = json.dumps(message, separators=(",", ":"), sort_keys=True).encode()
        self.process.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)

    def read(self):
        length = None
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("server ended")
            if line in (b"\r\n", b"\n"):
                break
            name, _, value = line.partition(b":")
            if name.lower() == b"content-length":
                length = int(value)
        body = b""
        while len(body) < length:
            body += self.process.stdout.read(length - len(body))
        return json.loads(body)

    def until(self, accept):
        while True:
            message = self.read()
            if isinstance(message, dict) and message.get("id") is not None and "method" in message:
                self.send({"jsonrpc": "2.0", "id": message["id"], "result": None})
                continue
            if accept(message):
                return message

    def close(self):
        self.process.kill()
        self.process.wait()


def is_publication(path, count):
    def accept(message):
        return (message.get("method") == "textDocument/publishDiagnostics"
                and message["params"]["uri"] == "file://" + path and len(message["params"]["diagnostics"]) == count)
    return accept


def text_for(i):
    # Every other text has one problem, so each change changes what is shown.
    return "BAD\n" if i % 2 == 0 else "fine\n"


def measure_tool(tool, descriptor, path, language, texts, diagnostics_of):
    times = []
    tool.call("lsp_document_open", {"descriptor": descriptor, "path": path, "languageId": language, "content": "x"})
    for i, text in enumerate(texts):
        wanted = diagnostics_of(i)

        def shows(event, wanted=wanted):
            if event.get("event") != "lsp://snapshot":
                return False
            return len([d for d in event["payload"]["diagnostics"] if d["path"] == path]) == wanted

        start = time.perf_counter()
        tool.call("lsp_document_change",
                  {"descriptor": descriptor, "path": path, "languageId": language, "content": text}, until=shows)
        times.append(time.perf_counter() - start)
    return times


def measure_direct(client, path, language, texts, diagnostics_of):
    times = []
    uri = "file://" + path
    client.send({"jsonrpc": "2.0", "method": "textDocument/didOpen",
                 "params": {"textDocument": {"uri": uri, "languageId": language, "version": 1, "text": "x"}}})
    for i, text in enumerate(texts):
        start = time.perf_counter()
        client.send({"jsonrpc": "2.0", "method": "textDocument/didChange",
                     "params": {"textDocument": {"uri": uri, "version": i + 2}, "contentChanges": [{"text": text}]}})
        client.until(is_publication(path, diagnostics_of(i)))
        times.append(time.perf_counter() - start)
    return times


def report(name, ours, direct):
    p50, p99 = percentile(ours, 0.5), percentile(ours, 0.99)
    d50, d99 = percentile(direct, 0.5), percentile(direct, 0.99)
    print(f"{name}: tool p50 {p50 * 1000:.2f} ms p99 {p99 * 1000:.2f} ms; direct p50 {d50 * 1000:.2f} ms "
          f"p99 {d99 * 1000:.2f} ms; ratio p50 {p50 / d50:.2f} p99 {p99 / d99:.2f}; load {os.getloadavg()[0]:.1f}")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    program = sys.argv[1]
    work = tempfile.mkdtemp(prefix="qv-lsp-bench-")
    try:
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        os.symlink(FAKE, os.path.join(bin_dir, "rust-analyzer"))
        npm = os.environ.get("QV_TEST_LSP_NPM_BIN")
        env = dict(os.environ, PATH=":".join([bin_dir] + ([npm] if npm else []) + ["/usr/bin", "/bin"]))
        folder = os.path.realpath(os.path.join(work, "ws"))
        os.makedirs(folder)
        with open(os.path.join(folder, ".lsp-fake.json"), "w") as script:
            script.write("{}")
        descriptor = {"kind": "local", "path": folder}
        tool = Headless(program, env=env)
        tool.call("workspace_trust_grant", {"descriptor": descriptor})
        tool.call("lsp_start", {"descriptor": descriptor, "definitionId": "rust"})
        path = os.path.join(folder, "a.rs")
        texts = [text_for(i) for i in range(CHANGES)]
        expect = lambda i: 1 if i % 2 == 0 else 0  # noqa: E731
        ours = measure_tool(tool, descriptor, path, "rust", texts, expect)
        client = DirectClient([os.path.join(bin_dir, "rust-analyzer")], folder, env)
        direct = measure_direct(client, path, "rust", texts, expect)
        report("fake server, change to snapshot", ours, direct)

        big = "// " + "x" * (2 * 1024 * 1024 - 16) + "\n"
        big_texts = [big[:-8] + ("BAD\n" if i % 2 == 0 else "ok\n") for i in range(100)]
        rss_before = tool.status_kib("VmRSS")
        start = time.perf_counter()
        measure_tool(tool, descriptor, os.path.join(folder, "big.rs"), "rust", big_texts, expect)
        tool_rate = 100 / (time.perf_counter() - start)
        rss_after = tool.status_kib("VmRSS")
        start = time.perf_counter()
        measure_direct(client, os.path.join(folder, "big.rs"), "rust", big_texts, expect)
        direct_rate = 100 / (time.perf_counter() - start)
        print(f"100 changes of 2 MiB: tool {tool_rate:.1f}/s, direct {direct_rate:.1f}/s, ratio "
              f"{tool_rate / direct_rate:.2f}; tool RSS {rss_before} kB before, {rss_after} kB after")
        client.close()

        if npm:
            ts_folder = os.path.realpath(os.path.join(work, "ts"))
            os.makedirs(ts_folder)
            ts_descriptor = {"kind": "local", "path": ts_folder}
            tool.call("workspace_trust_grant", {"descriptor": ts_descriptor})
            tool.call("lsp_start", {"descriptor": ts_descriptor, "definitionId": "typescript"})
            ts_path = os.path.join(ts_folder, "main.ts")
            ts_texts = ["const x: number = 'a';\n" if i % 2 == 0 else "const x: number = 1;\n" for i in range(60)]
            ours = measure_tool(tool, ts_descriptor, ts_path, "typescript", ts_texts, expect)
            client = DirectClient([os.path.join(npm, "typescript-language-server"), "--stdio"], ts_folder, env)
            direct = measure_direct(client, ts_path, "typescript", ts_texts, expect)
            report("typescript-language-server, change to snapshot", ours, direct)
            client.close()
        tool.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
