#!/usr/bin/env python3
"""The floor under a language-server change's time through the tool: the
same change to the scripted fake server three ways, in turns, so all three
see the same load: directly over pipes (as lsp_bench.py's direct client),
through bench_lsp_relay (a program of the tool's shape that does nothing
else: a hand-over from the reading thread to a worker that frames the
message to the server, and a reader thread that turns the server's frames
into lines), and through quorvalent-headless. What the relay adds to the
direct time is the cost of the shape alone (two more pipe crossings and two
thread wake-ups on this machine); what the tool adds beyond the relay is its
own work (JSON, the trust check, the snapshot event).

All of them and the servers run pinned as lsp_bench.py pins them
(QV_BENCH_CPUS); QV_BENCH_CHANGES changes (default 300).

  bench/lsp_floor_bench.py path/to/quorvalent-headless path/to/bench_lsp_relay
"""

import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lsp_bench  # noqa: E402
from headless import Headless  # noqa: E402


class RelayClient(lsp_bench.DirectClient):
    """The direct client's protocol, each message one line through the relay,
    which talks to a server started here beside it."""

    def __init__(self, relay, argv, folder, env):
        self.server = subprocess.Popen([*lsp_bench.PINNED, *argv], cwd=folder, env=env, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        to_server, from_server = self.server.stdin.fileno(), self.server.stdout.fileno()
        super().__init__([relay, str(to_server), str(from_server)], folder, env,
                         pass_fds=(to_server, from_server))

    def send(self, message):
        self.process.stdin.write(json.dumps(message, separators=(",", ":"), sort_keys=True).encode() + b"\n")

    def read(self, deadline, what):
        while True:
            while b"\n" not in self.pending:
                self._fill(deadline, what)
            line, _, self.pending = self.pending.partition(b"\n")
            message = json.loads(line)
            if message != {"ok": None}:  # the relay's answer to each line
                return message

    def close(self):
        super().close()
        self.server.kill()
        self.server.wait()


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    program, relay = sys.argv[1], os.path.abspath(sys.argv[2])
    # Whatever was started goes, in the reverse order, however the run ends.
    with contextlib.ExitStack() as started:
        work = tempfile.mkdtemp(prefix="qv-lsp-floor-")
        started.callback(shutil.rmtree, work, ignore_errors=True)
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        server = [os.path.join(bin_dir, "rust-analyzer")]
        os.symlink(lsp_bench.FAKE, server[0])
        env = dict(os.environ, PATH=":".join([bin_dir, "/usr/bin", "/bin"]))
        tool = Headless(program, env=env, launcher=lsp_bench.PINNED)
        started.callback(tool.process.wait)
        started.callback(tool.process.kill)
        folder = lsp_bench.fake_folder(work, "ws")
        ours = lsp_bench.ToolSide(tool, lsp_bench.started(tool, folder, "rust"), os.path.join(folder, "a.rs"), "rust")
        sides = [ours]
        for name, make in (("direct", lambda f: lsp_bench.DirectClient(server, f, env)),
                           ("relay", lambda f: RelayClient(relay, server, f, env))):
            side_folder = lsp_bench.fake_folder(work, name)
            client = make(side_folder)
            started.callback(client.close)
            sides.append(lsp_bench.DirectSide(client, os.path.join(side_folder, "a.rs"), "rust"))
        for side in sides:
            side.open("x", 0)
        times = [[] for _ in sides]
        for i in range(lsp_bench.CHANGES):
            for side, spent in zip(sides, times):
                spent.append(side.change(lsp_bench.text_for(i), 1 if i % 2 == 0 else 0))
        tool_p50, direct_p50, relay_p50 = (lsp_bench.percentile(spent, 0.5) for spent in times)
        print(f"fake server, change to publication: direct p50 {direct_p50 * 1000:.3f} ms; "
              f"relay of the tool's shape p50 {relay_p50 * 1000:.3f} ms (ratio {relay_p50 / direct_p50:.2f}); "
              f"tool p50 {tool_p50 * 1000:.3f} ms (ratio {tool_p50 / direct_p50:.2f}, "
              f"{(tool_p50 - relay_p50) * 1e6:.0f} us above the relay); {lsp_bench.CHANGES} changes; "
              f"load {os.getloadavg()[0]:.1f}", flush=True)
        tool.close()


if __name__ == "__main__":
    main()
