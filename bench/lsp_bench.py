#!/usr/bin/env python3
"""Language-server document sync through quorvalent-headless, beside a
direct client that sends the same frames to the same server over pipes.

Latency: QV_BENCH_CHANGES (default 300) lsp_document_change calls, each timed
until the "lsp://snapshot" event that carries the new diagnostics; the direct
client times didChange until the server's publication. The two sides take
turns change by change, so both see the same load. The server is the
scripted fake (tests/fakes/lsp_server.py, publishing at once) and, when
QV_TEST_LSP_NPM_BIN names the pinned npm folder, typescript-language-server.
Reported: p50 and p99 in milliseconds and their ratios, and two floors of
the ratio, each the tool's own round trip timed in the same turns and added
to the direct client's time: a command that does nothing
(ssh_performance_snapshot; every change crosses the tool's standard streams
once each way besides the server's), and workspace_trust_status of the same
folder, which also takes the asynchronous commands' hand-over to a thread of
their own and the same trust check as a change, but no server.

The tool (with the servers it starts) and the direct client's server run
pinned to the same processors, QV_BENCH_CPUS (as taskset -c takes them,
default 0-3).

Throughput: 100 changes of a 2 MiB document, changes per second through the
tool and directly (in turns of ten changes), with the tool's resident memory
before and after.

Snapshot: a publication of 1,000 diagnostics into a workspace that holds
5,000, from the change to its "lsp://snapshot" event (the fake's "many"
publications: five documents of 1,000 each, then changes of one of them).

Every wait has a limit (QV_BENCH_WAIT_S, default 120 s): a server that never
publishes ends the benchmark with an error instead of a hang.

  bench/lsp_bench.py path/to/quorvalent-headless
"""

import json
import os
import select
import shutil
import signal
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
WAIT_S = float(os.environ.get("QV_BENCH_WAIT_S", "120"))
PINNED = ["taskset", "-c", os.environ.get("QV_BENCH_CPUS", "0-3")]
# What the fake does: publish at once, and keep no log of the megabytes it
# receives (both sides would only pay for the disk).
FAKE_SCRIPT = {"record": False}


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class Timeout(Exception):
    pass


class limit:
    """Raises Timeout in the block once WAIT_S have passed: a blocked read of
    the tool's output is interrupted."""

    def __init__(self, what):
        self.what = what

    def __enter__(self):
        def expired(signum, frame):
            raise Timeout(f"no answer within {WAIT_S:.0f} s: {self.what}")
        self.previous = signal.signal(signal.SIGALRM, expired)
        signal.setitimer(signal.ITIMER_REAL, WAIT_S)

    def __exit__(self, *exc):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.previous)
        return False


class DirectClient:
    """The same server driven straight over its pipes, with the initialize
    request the tool sends: a server such as typescript-language-server
    publishes diagnostics only to a client that declares it takes them."""

    def __init__(self, argv, folder, env, pass_fds=()):
        self.process = subprocess.Popen([*PINNED, *argv], cwd=folder, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, bufsize=0, pass_fds=pass_fds)
        self.folder = folder
        self.pending = b""
        uri = "file://" + folder
        self.send({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
            "processId": os.getpid(),
            "clientInfo": {"name": "Quorvalent", "version": "1.0.25"},
            "rootUri": uri,
            "workspaceFolders": [{"uri": uri, "name": os.path.basename(folder)}],
            "capabilities": {
                "workspace": {"workspaceFolders": True, "configuration": True},
                "textDocument": {"synchronization": {"didSave": True, "willSave": False},
                                 "publishDiagnostics": {"relatedInformation": True, "versionSupport": True}}}}})
        self.until(lambda m: m.get("id") == 1, "the initialize answer")
        self.send({"jsonrpc": "2.0", "method": "initialized", "params": {}})

    def send(self, message):
        body = json.dumps(message, separators=(",", ":"), sort_keys=True).encode()
        self.process.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)

    def _fill(self, deadline, what):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
            raise Timeout(f"no answer within {WAIT_S:.0f} s: {what}")
        chunk = self.process.stdout.read(1 << 20)
        if not chunk:
            raise RuntimeError("server ended")
        self.pending += chunk

    def read(self, deadline, what):
        while b"\r\n\r\n" not in self.pending:
            self._fill(deadline, what)
        header, _, rest = self.pending.partition(b"\r\n\r\n")
        length = None
        for line in header.split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name.lower() == b"content-length":
                length = int(value)
        self.pending = rest
        while len(self.pending) < length:
            self._fill(deadline, what)
        body, self.pending = self.pending[:length], self.pending[length:]
        return json.loads(body)

    def until(self, accept, what):
        deadline = time.monotonic() + WAIT_S
        while True:
            message = self.read(deadline, what)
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


def shows(path, wanted):
    def accept(event):
        if event.get("event") != "lsp://snapshot":
            return False
        return len([d for d in event["payload"]["diagnostics"] if d["path"] == path]) == wanted
    return accept


class ToolSide:
    def __init__(self, tool, descriptor, path, language):
        self.tool, self.descriptor, self.path, self.language = tool, descriptor, path, language
        self.version = 1

    def open(self, text, count):
        with limit(f"the tool's first snapshot of {self.path}"):
            self.tool.call("lsp_document_open", {"descriptor": self.descriptor, "path": self.path,
                                                 "languageId": self.language, "content": text},
                           until=shows(self.path, count))

    def change(self, text, count):
        args = {"descriptor": self.descriptor, "path": self.path, "languageId": self.language, "content": text}
        prepared = self.tool.request("lsp_document_change", args)
        self.version += 1
        with limit(f"the tool's snapshot of version {self.version} of {self.path}"):
            start = time.perf_counter()
            self.tool.call("lsp_document_change", args, until=shows(self.path, count), prepared=prepared)
            return time.perf_counter() - start


class DirectSide:
    def __init__(self, client, path, language):
        self.client, self.path, self.language = client, path, language
        self.uri = "file://" + path
        self.version = 1

    def open(self, text, count):
        self.client.send({"jsonrpc": "2.0", "method": "textDocument/didOpen", "params": {
            "textDocument": {"uri": self.uri, "languageId": self.language, "version": 1, "text": text}}})
        self.client.until(is_publication(self.path, count), f"the first publication for {self.path}")

    def change(self, text, count):
        self.version += 1
        start = time.perf_counter()
        self.client.send({"jsonrpc": "2.0", "method": "textDocument/didChange", "params": {
            "textDocument": {"uri": self.uri, "version": self.version}, "contentChanges": [{"text": text}]}})
        self.client.until(is_publication(self.path, count), f"the publication of version {self.version} of {self.path}")
        return time.perf_counter() - start


def tool_round_trip(tool, command, args):
    """The seconds of one command through the tool, to its answer."""
    prepared = tool.request(command, args)
    return tool.timed_call(command, args, prepared=prepared)[1]


def latency(name, ours, direct, texts, count_of):
    """Changes in turns: one through the tool, the same one directly, and
    the tool's own round trips that no server sees."""
    mine, theirs, idle, checked = [], [], [], []
    for i, text in enumerate(texts):
        mine.append(ours.change(text, count_of(i)))
        theirs.append(direct.change(text, count_of(i)))
        idle.append(tool_round_trip(ours.tool, "ssh_performance_snapshot", {}))
        checked.append(tool_round_trip(ours.tool, "workspace_trust_status", {"descriptor": ours.descriptor}))
    p50, p99 = percentile(mine, 0.5), percentile(mine, 0.99)
    d50, d99 = percentile(theirs, 0.5), percentile(theirs, 0.99)
    i50, c50 = percentile(idle, 0.5), percentile(checked, 0.5)
    print(f"{name}: tool p50 {p50 * 1000:.3f} ms p99 {p99 * 1000:.3f} ms; direct p50 {d50 * 1000:.3f} ms "
          f"p99 {d99 * 1000:.3f} ms; ratio p50 {p50 / d50:.2f} p99 {p99 / d99:.2f}; "
          f"tool's idle round trip p50 {i50 * 1000:.3f} ms (floor of the ratio {(d50 + i50) / d50:.2f}), "
          f"with the hand-over and trust check {c50 * 1000:.3f} ms (floor {(d50 + c50) / d50:.2f}); "
          f"{len(texts)} changes; load {os.getloadavg()[0]:.1f}", flush=True)


def fake_folder(work, name):
    folder = os.path.realpath(os.path.join(work, name))
    os.makedirs(folder)
    with open(os.path.join(folder, ".lsp-fake.json"), "w") as script:
        json.dump(FAKE_SCRIPT, script)
    return folder


def started(tool, folder, definition):
    descriptor = {"kind": "local", "path": folder}
    tool.call("workspace_trust_grant", {"descriptor": descriptor})
    with limit(f"lsp_start {definition}"):
        tool.call("lsp_start", {"descriptor": descriptor, "definitionId": definition})
    return descriptor


def fake_server(tool, work, bin_dir, env):
    folder = fake_folder(work, "ws")
    descriptor = started(tool, folder, "rust")
    direct_folder = fake_folder(work, "direct")
    client = DirectClient([os.path.join(bin_dir, "rust-analyzer")], direct_folder, env)
    expect = lambda i: 1 if i % 2 == 0 else 0  # noqa: E731

    ours = ToolSide(tool, descriptor, os.path.join(folder, "a.rs"), "rust")
    direct = DirectSide(client, os.path.join(direct_folder, "a.rs"), "rust")
    ours.open("x", 0)
    direct.open("x", 0)
    latency("fake server, change to snapshot", ours, direct, [text_for(i) for i in range(CHANGES)], expect)

    big = "// " + "x" * (2 * 1024 * 1024 - 16) + "\n"
    big_texts = [big[:-8] + ("BAD\n" if i % 2 == 0 else "ok\n") for i in range(100)]
    ours = ToolSide(tool, descriptor, os.path.join(folder, "big.rs"), "rust")
    direct = DirectSide(client, os.path.join(direct_folder, "big.rs"), "rust")
    ours.open("x", 0)
    direct.open("x", 0)
    rss_before = tool.status_kib("VmRSS")
    # The tool's resident memory after each turn: flat once the first
    # changes have sized its buffers.
    rss_turns = []
    mine, theirs, cpu = 0.0, 0.0, 0.0
    for turn in range(0, 100, 10):
        before = tool.cpu_seconds()
        start = time.perf_counter()
        for i in range(turn, turn + 10):
            ours.change(big_texts[i], expect(i))
        mine += time.perf_counter() - start
        cpu += tool.cpu_seconds() - before
        rss_turns.append(tool.status_kib("VmRSS"))
        start = time.perf_counter()
        for i in range(turn, turn + 10):
            direct.change(big_texts[i], expect(i))
        theirs += time.perf_counter() - start
    print(f"100 changes of 2 MiB: tool {100 / mine:.1f}/s, direct {100 / theirs:.1f}/s, ratio {theirs / mine:.2f}; "
          f"tool CPU {cpu * 10:.1f} ms per change; tool RSS {rss_before} kB before, after each ten changes {min(rss_turns)}-{max(rss_turns)} kB, "
          f"{rss_turns[-1]} kB at the end; load {os.getloadavg()[0]:.1f}", flush=True)
    client.close()


def full_workspace(tool, work):
    """Five documents of 1,000 diagnostics each, then changes of the first,
    each storing 1,000 again beside the other 4,000."""
    folder = os.path.realpath(os.path.join(work, "many"))
    os.makedirs(folder)
    with open(os.path.join(folder, ".lsp-fake.json"), "w") as script:
        json.dump(dict(FAKE_SCRIPT, on_open="many"), script)
    descriptor = started(tool, folder, "rust")
    paths = [os.path.join(folder, f"m{i}.rs") for i in range(5)]

    def holds(count):
        def accept(event):
            return event.get("event") == "lsp://snapshot" and len(event["payload"]["diagnostics"]) == count
        return accept

    for n, path in enumerate(paths, 1):
        with limit(f"{n * 1000} diagnostics"):
            tool.call("lsp_document_open", {"descriptor": descriptor, "path": path, "languageId": "rust",
                                            "content": "x"}, until=holds(n * 1000))
    # Timed to the arrival of the event's line: reading 1.5 MB of JSON in
    # Python is the benchmark's own cost.
    accept = holds(5000)
    times = []
    before = tool.cpu_seconds()
    for i in range(20):
        args = {"descriptor": descriptor, "path": paths[0], "languageId": "rust", "content": f"x{i}"}
        with limit("a snapshot of 5,000 diagnostics"):
            start = time.perf_counter()
            wanted = tool.send("lsp_document_change", args)
            answered, shown = False, None
            for message, arrived in tool._messages():
                if "event" in message and accept(message):
                    shown = arrived
                elif message.get("id") == wanted:
                    answered = True
                if answered and shown:
                    break
            times.append(shown - start)
    cpu = (tool.cpu_seconds() - before) / len(times)
    print(f"1,000 diagnostics into a workspace of 5,000, change to snapshot: median {statistics.median(times) * 1000:.2f} ms, "
          f"best {min(times) * 1000:.2f} ms; tool CPU {cpu * 1000:.1f} ms per change; load {os.getloadavg()[0]:.1f}",
          flush=True)


def typescript(tool, work, npm, env):
    ts_folder = os.path.realpath(os.path.join(work, "ts"))
    os.makedirs(ts_folder)
    descriptor = started(tool, ts_folder, "typescript")
    direct_folder = os.path.realpath(os.path.join(work, "ts-direct"))
    os.makedirs(direct_folder)
    client = DirectClient([os.path.join(npm, "typescript-language-server"), "--stdio"], direct_folder, env)
    ours = ToolSide(tool, descriptor, os.path.join(ts_folder, "main.ts"), "typescript")
    direct = DirectSide(client, os.path.join(direct_folder, "main.ts"), "typescript")
    fine = "const x: number = 1;\n"
    ours.open(fine, 0)
    direct.open(fine, 0)
    texts = ["const x: number = 'a';\n" if i % 2 == 0 else fine for i in range(60)]
    latency("typescript-language-server, change to snapshot", ours, direct, texts, lambda i: 1 if i % 2 == 0 else 0)
    client.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    program = sys.argv[1]
    work = tempfile.mkdtemp(prefix="qv-lsp-bench-")
    tool = None
    try:
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        os.symlink(FAKE, os.path.join(bin_dir, "rust-analyzer"))
        npm = os.environ.get("QV_TEST_LSP_NPM_BIN")
        env = dict(os.environ, PATH=":".join([bin_dir] + ([npm] if npm else []) + ["/usr/bin", "/bin"]))
        tool = Headless(program, env=env, launcher=PINNED)
        fake_server(tool, work, bin_dir, env)
        full_workspace(tool, work)
        if npm:
            typescript(tool, work, npm, env)
        tool.close()
        tool = None
    finally:
        if tool:
            tool.process.kill()
            tool.process.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
