"""Starts a program several times at the same instant and tells how many of
the starts went on running.

    simultaneous_starts.py --ready TEXT [--request LINE] [--limit SECONDS]
                           --runtime DIR [--runtime DIR ...] -- PROGRAM ARG...

One start per --runtime, each with that folder as its XDG_RUNTIME_DIR. The
children are forked first and held on a pipe, then let go together, so that
they reach their start-up within microseconds of each other. A start counts
as running once TEXT appears in its standard output (after LINE was written
to its standard input, when given); one that exits first does not. Then the
running ones are ended (their input closed, then SIGTERM, then SIGKILL) and
one JSON line is printed: {"running": N, "exits": [status...], "stderr": [text...]}.
"""
import json
import os
import select
import signal
import sys
import time


def main():
    args = sys.argv[1:]
    split = args.index("--")
    options, command = args[:split], args[split + 1:]
    ready, request, limit, runtimes = None, None, 60.0, []
    i = 0
    while i < len(options):
        name, value = options[i], options[i + 1]
        if name == "--ready":
            ready = value.encode()
        elif name == "--request":
            request = value.encode() + b"\n"
        elif name == "--limit":
            limit = float(value)
        elif name == "--runtime":
            runtimes.append(value)
        i += 2

    gate_read, gate_write = os.pipe()
    children = []
    for runtime in runtimes:
        stdin_read, stdin_write = os.pipe()
        stdout_read, stdout_write = os.pipe()
        stderr_read, stderr_write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.dup2(stdin_read, 0)
            os.dup2(stdout_write, 1)
            os.dup2(stderr_write, 2)
            os.close(gate_write)
            os.read(gate_read, 1)
            env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
            try:
                os.execve(command[0], command, env)
            finally:
                os._exit(127)
        for fd in (stdin_read, stdout_write, stderr_write):
            os.close(fd)
        children.append({"pid": pid, "stdin": stdin_write, "stdout": stdout_read, "stderr": stderr_read,
                         "out": b"", "err": b"", "running": False, "status": None})
    os.close(gate_read)
    os.write(gate_write, b"x" * len(children))
    os.close(gate_write)
    if request is not None:
        for child in children:
            try:
                os.write(child["stdin"], request)
            except OSError:
                pass

    def read_ready(timeout):
        fds = [c["stdout"] for c in children if c["stdout"] is not None]
        fds += [c["stderr"] for c in children if c["stderr"] is not None]
        if not fds:
            return
        readable, _, _ = select.select(fds, [], [], timeout)
        for child in children:
            for key, store in (("stdout", "out"), ("stderr", "err")):
                if child[key] in readable:
                    chunk = os.read(child[key], 65536)
                    if chunk:
                        child[store] += chunk
                    else:
                        os.close(child[key])
                        child[key] = None
            if ready in child["out"]:
                child["running"] = True

    def settled(child):
        if child["running"]:
            return True
        if child["status"] is None:
            pid, status = os.waitpid(child["pid"], os.WNOHANG)
            if pid != 0:
                child["status"] = os.waitstatus_to_exitcode(status)
        return child["status"] is not None and child["stderr"] is None

    deadline = time.monotonic() + limit
    while not all(settled(c) for c in children) and time.monotonic() < deadline:
        read_ready(0.05)

    def reap(child, wait):
        if child["status"] is None:
            pid, status = os.waitpid(child["pid"], 0 if wait else os.WNOHANG)
            if pid != 0:
                child["status"] = os.waitstatus_to_exitcode(status)
        return child["status"] is not None

    # Input closed first (the headless tool ends at the end of its input),
    # then a signal for what is still running after a moment.
    for child in children:
        os.close(child["stdin"])
    for grace, signal_number in ((2, signal.SIGTERM), (30, signal.SIGKILL)):
        end = time.monotonic() + grace
        while not all(reap(c, False) for c in children) and time.monotonic() < end:
            read_ready(0.05)
        for child in children:
            if not reap(child, False):
                os.kill(child["pid"], signal_number)
    for child in children:
        reap(child, True)
    end = time.monotonic() + 5
    while any(c["stdout"] is not None or c["stderr"] is not None for c in children) and time.monotonic() < end:
        read_ready(0.1)
    print(json.dumps({"running": sum(1 for c in children if c["running"]),
                      "exits": [c["status"] for c in children],
                      "stderr": [c["err"].decode(errors="replace") for c in children]}), flush=True)


main()
