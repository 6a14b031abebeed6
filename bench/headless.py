"""quorvalent-headless as a child process, for the benchmarks that drive it."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


class Headless:
    def __init__(self, program, data_dir=None, env=None, launcher=(), options=()):
        """Without `data_dir`, the tool gets a temporary one that close() removes.
        `launcher` is a command the tool runs under (such as valgrind's),
        `options` are further options of the tool."""
        self.own_data_dir = None if data_dir else tempfile.mkdtemp(prefix="qv-bench-")
        # Unbuffered bytes: lines are read in place into one buffer reused
        # from line to line. Python's own readline builds every line in new
        # memory, which for a result of tens of megabytes costs more than
        # the tool itself, and would be measured as the tool's time.
        self.process = subprocess.Popen([*launcher, program, "--data-dir", data_dir or self.own_data_dir, *options],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        env=env, bufsize=0)
        self.next_id = 0
        self._buffer = bytearray(1 << 16)
        self._start = 0  # the unread bytes of the buffer
        self._end = 0

    def reserve(self, size):
        """Room for a line of `size` bytes ahead, so that reading a long
        answer in a timed call grows no buffer meanwhile."""
        if len(self._buffer) < size:
            self._buffer += bytes(size - len(self._buffer))

    def cpu_seconds(self):
        """User + system CPU seconds the tool has used so far."""
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS

    def status_kib(self, field):
        """A kB field of /proc/PID/status, such as VmRSS."""
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def request(self, command, args):
        """The id and encoded line of a request, to be sent by `send` or
        `call`. A benchmark builds a line of tens of megabytes ahead:
        Python's json.dumps and encode of it take longer than the tool
        takes to read it, and would be measured as the tool's time."""
        self.next_id += 1
        line = json.dumps({"id": self.next_id, "window": "main", "command": command, "args": args}) + "\n"
        return self.next_id, line.encode()

    def send(self, command, args, prepared=None):
        wanted, line = prepared or self.request(command, args)
        data = memoryview(line)
        while data:
            data = data[self.process.stdin.write(data):]
        return wanted

    def _read_line(self):
        """The next line's message and the time its end arrived; None when
        the tool has ended."""
        scan = self._start
        while True:
            newline = self._buffer.find(b"\n", scan, self._end)
            if newline >= 0:
                arrived = time.perf_counter()
                start, self._start = self._start, newline + 1
                return json.loads(self._buffer[start:newline]), arrived
            # The partial line moves to the front; the buffer grows when full.
            pending = self._end - self._start
            if self._start:
                self._buffer[:pending] = self._buffer[self._start:self._end]
                self._start, self._end = 0, pending
            if self._end == len(self._buffer):
                self._buffer += bytes(len(self._buffer))
            scan = self._end
            with memoryview(self._buffer) as view:
                count = self.process.stdout.readinto(view[self._end:])
            if not count:
                return None, time.perf_counter()
            self._end += count

    def _messages(self):
        while True:
            message, arrived = self._read_line()
            if message is None:
                return
            yield message, arrived

    def call(self, command, args, on_event=None, until=None, prepared=None):
        """Sends one command and returns its answer. Every event read meanwhile
        goes to `on_event`; with `until`, the call also waits for an event it
        accepts. `prepared` is a line from `request` for these arguments."""
        wanted = self.send(command, args, prepared)
        answered, answer, waiting = False, None, until is not None
        for message, _ in self._messages():
            if "event" in message:
                if on_event:
                    on_event(message)
                if waiting and until(message):
                    waiting = False
            elif message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError(f"{command}: {message['error']}")
                answered, answer = True, message["ok"]
            if answered and not waiting:
                return answer
        raise RuntimeError(f"{command}: quorvalent-headless ended")

    def timed_call(self, command, args, prepared=None):
        """Sends one command and returns its answer with the seconds until the
        answer's line arrived (reading the JSON is the benchmark's own cost).
        `prepared` is a line from `request` for these arguments."""
        start = time.perf_counter()
        wanted = self.send(command, args, prepared)
        for message, arrived in self._messages():
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError(f"{command}: {message['error']}")
                return message["ok"], arrived - start
        raise RuntimeError(f"{command}: quorvalent-headless ended")

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)
        if self.own_data_dir:
            shutil.rmtree(self.own_data_dir, ignore_errors=True)


def service_env(name, bench):
    """A test service's setting; without it the benchmark has nothing to
    measure and ends quietly."""
    value = os.environ.get(name)
    if not value:
        print(f"{bench}: {name} is not set; start scripts/test-services first")
        sys.exit(0)
    return value


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def compare(name, ours, reference, repeat, label="ours", ours_timed=False):
    """Paired, interleaved runs of `ours` and `reference`, medians and bests.
    With `ours_timed`, `ours` returns its own seconds instead of being timed
    from start to end."""
    mine, theirs = [], []
    for _ in range(repeat):
        mine.append(ours() if ours_timed else timed(ours))
        theirs.append(timed(reference))
    m, t = statistics.median(mine), statistics.median(theirs)
    load = os.getloadavg()[0]
    print(f"{name}: {label} median {ms(m)} ms (best {ms(min(mine))}), reference median "
          f"{ms(t)} ms (best {ms(min(theirs))}), ratio {m / t:.2f} (best {min(mine) / min(theirs):.2f}), "
          f"load {load:.1f}")


def ms(seconds):
    """Milliseconds as printed: three decimals below ten, so that a
    fraction of a millisecond keeps its figures."""
    return f"{seconds * 1000:.3f}" if seconds < 0.01 else f"{seconds * 1000:.1f}"


def reset_peak_rss(pid):
    """Starts VmHWM of process `pid` afresh from its current RSS."""
    with open(f"/proc/{pid}/clear_refs", "w") as refs:
        refs.write("5")


def process_status_kib(pid, field):
    """A kB field of /proc/PID/status, such as VmHWM."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class WarmClient:
    """An engine's own command-line client kept running between statements,
    as a user's open session is: the connection, the client's start and its
    login are paid once, not by each statement measured.

    Each run sends the statement and then `mark_statement`, which makes the
    client print MARK once the statement's output is out; the output is read
    and dropped into one reused buffer, as the headless driver reads its
    answers."""

    MARK = b"qv-bench-done\n"

    def __init__(self, argv, mark_statement, env=None):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env, bufsize=0)
        self.mark_statement = mark_statement
        self._buffer = bytearray(1 << 20)
        self.run("SELECT 1;")

    def run(self, sql):
        """Sends one statement and returns the seconds until its output ended."""
        start = time.perf_counter()
        line = f"{sql}\n{self.mark_statement}\n".encode()
        data = memoryview(line)
        while data:
            data = data[self.process.stdin.write(data):]
        tail = b""
        with memoryview(self._buffer) as view:
            while True:
                count = self.process.stdout.readinto(view)
                if not count:
                    raise RuntimeError(f"{self.process.args[0]} ended")
                # The mark is the last thing the client writes.
                tail = (tail + bytes(view[max(0, count - len(self.MARK)):count]))[-len(self.MARK):]
                if tail == self.MARK:
                    return time.perf_counter() - start

    def peak_kib(self):
        return process_status_kib(self.process.pid, "VmHWM")

    def reset_peak(self):
        reset_peak_rss(self.process.pid)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)
