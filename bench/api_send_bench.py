#!/usr/bin/env python3
"""api_send_request through quorvalent-headless, with its history recording,
on the nginx of scripts/test-services, beside curl:

  large    one 50 MiB GET (/files/limit.bin) against `curl -o /dev/null`:
           wall time from request to the answer's last byte, the tool's CPU
           time for the call and its peak RSS (VmHWM of a fresh tool, after
           one small send that loads libcurl; also what it grew by over the
           RSS before the send) against curl's; goals:
           wall <= 2.5x, peak RSS <= 1.5x the body; and what this machine
           takes to hand an answer that long to its reader (curl writes
           nothing): the same number of bytes from `cat` through a pipe of
           the same size into the same reader; the wall time split at the
           answer's first byte, and what this machine takes to fetch the
           body and keep it with its digest as the history does (`curl -o
           FILE`, then `openssl dgst -sha256 FILE`)
  history  200 small GETs in a row (/files/data.json) against one curl
           fetching the same 200 URLs on one kept-alive connection, with the
           history held at 10 entries and at 2,000 entries (retention
           maxEntries set to that, the history filled by earlier sends);
           goals: 200 sends <= 2.5x curl, 2,000 entries <= 1.2x 10 entries;
           at 10 entries also the first send (libcurl loads in it), the
           median of the later ones, the slowest later one and the tool's
           CPU time; and what this machine takes of each send before the
           tool's own work: the flush of a record and a round trip through a
           pipe, beside curl's request
  floor    what of the history row's ratio is the flush of a record: 200
           GETs in a row on one kept-alive connection from this script, each
           answered body followed by one record written and flushed as the
           journal does (into room made ahead), beside the same loop without
           the flush and beside curl's 200; the loop with the flush over
           curl's is the least ratio a send that flushes its entry can reach
  open     the first api_get_snapshot of a fresh tool whose history holds
           2,000 and 32,000 entries (what a user waits for when the API
           client's view opens after a start: the store file read whole),
           then its first and second api_list_history, beside CPython's
           json.load of the same file; goals: 2,000 entries under 30 ms,
           32,000 under 400 ms. The history is that of 20 real sends,
           repeated under new ids, written as the store writes its file; each
           request has parameters, headers and assertions
  growth   how the large GET grows with its body: the first 25 MiB and the
           whole 50 MiB of /files/limit.bin (Range requests, 206 both), ours
           beside curl writing the same bytes into a pipe of the tool's size
           that this script reads as it reads the tool's answers; the wall
           time at 50 MiB over that at 25 MiB, ours and curl's, in two
           styles: a fresh tool per send (as in `large`), and one tool
           sending 25 and 50 MiB in turn, ten pairs, the last six counted
           (by then each send's recording lets older bodies go, the
           history's 256 MiB being full), each send followed by curl's of
           the same size; goal: ours grows no faster than curl's. Also
           each side's growth beyond what a 1 KiB GET takes it (for curl,
           most of that is its start): what grows with the body alone
  first    a fresh tool's first send, made at once after the API client's
           view opened (api_get_snapshot, api_list_history) and 200 ms after
           it (as a user's first click comes), beside one curl run fetching
           the same URL (its start and libcurl's loading included)

Runs are interleaved (ours at 10, ours at 2,000, curl); medians are printed
with the machine's load average. Both sides run pinned to the same cores
(taskset), so that a loaded machine's scheduling treats them alike.

  bench/api_send_bench.py path/to/quorvalent-headless [large|history|floor|open|first|growth]...
  (QV_TEST_HTTP_URL exported; QV_BENCH_RUNS, default 5; QV_BENCH_CORES, the
  cores both sides run on, default "2,3")
"""

import fcntl
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from headless import Headless, TICKS, service_env

BODY_BYTES = 52_428_800
# The growth mode's sequence: pairs of sends in one tool, and how many of the
# first ones are left out (the history's bodies are under 256 MiB until the
# fourth pair).
GROWTH_PAIRS = 10
GROWTH_SETTLED_PAIRS = 4
SENDS = 200
# Not in Python's fcntl module before 3.10.
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
CORES = os.environ.get("QV_BENCH_CORES", "2,3")
PINNED = ("taskset", "-c", CORES)


def retention(entries):
    return {"maxEntries": entries, "maxBodies": min(entries, 50), "maxAgeDays": 30, "maxDiskBytes": 268435456,
            "saveResponseBodies": True}


def curl(args):
    """Wall seconds, CPU seconds and peak RSS (KiB) of one curl run. Its peak
    is what /usr/bin/time reports: a child forked from this process would
    count this process's pages until its exec."""
    with tempfile.NamedTemporaryFile("r") as report, open(os.devnull, "wb") as null:
        start = time.perf_counter()
        child = subprocess.Popen(["/usr/bin/time", "-o", report.name, "-f", "%M", *PINNED, "curl", "-s", *args],
                                 stdout=null)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        if status != 0:
            raise RuntimeError(f"curl ended with {status}")
        peak = int(report.read().split()[-1])
    return wall, usage.ru_utime + usage.ru_stime, peak


def send_input(tool, url):
    collection = tool.call("api_create_collection", {"name": "Bench"})
    return {"collectionId": collection["id"], "name": "Bench", "method": "GET", "url": url}


class FirstRead:
    """The tool's output, noting when the first read after arm() returned:
    where the answer's line began to arrive."""

    def __init__(self, stdout):
        self._stdout = stdout
        self.first = None

    def arm(self):
        self.first = None

    def readinto(self, view):
        count = self._stdout.readinto(view)
        if self.first is None:
            self.first = time.perf_counter()
        return count


def large_run(program, url, warm_url):
    """Wall seconds, the seconds of them until the answer's first byte, CPU
    seconds, peak RSS and what RSS grew by over the send."""
    tool = Headless(program, launcher=PINNED)
    try:
        request = send_input(tool, url)
        # libcurl loads at the first send; a small one first keeps that out.
        tool.call("api_send_request", {"executionId": "warm", "input": dict(request, url=warm_url)})
        tool.reserve(BODY_BYTES * 2)
        before = tool.status_kib("VmRSS")
        prepared = tool.request("api_send_request", {"executionId": "large", "input": request})
        output = tool.process.stdout = FirstRead(tool.process.stdout)
        cpu = tool.cpu_seconds()
        output.arm()
        start = time.perf_counter()
        answer, wall = tool.timed_call("api_send_request", None, prepared=prepared)
        head = (output.first or start + wall) - start
        cpu = tool.cpu_seconds() - cpu
        peak = tool.status_kib("VmHWM")
        if answer["sizeBytes"] != BODY_BYTES or len(answer["bodyBase64"]) != (BODY_BYTES + 2) // 3 * 4:
            raise RuntimeError("large: the answer does not carry the whole body")
    finally:
        tool.close()
    return wall, head, cpu, peak, peak - before


def ranged_input(tool, url, size):
    """A GET of the first `size` bytes of `url`."""
    request = send_input(tool, url)
    request["headers"] = [{"id": "range", "key": "Range", "value": f"bytes=0-{size - 1}", "enabled": True,
                           "description": ""}]
    return request


def growth_send(tool, prepared, size):
    """Wall seconds of one prepared send of `size` bytes, checked whole."""
    answer, wall = tool.timed_call("api_send_request", None, prepared=prepared)
    if answer["sizeBytes"] != size or len(answer["bodyBase64"]) != (size + 2) // 3 * 4:
        raise RuntimeError("growth: the answer does not carry the whole body")
    return wall


def growth_tool(program, url, warm_url, sizes):
    """A fresh tool after one small send, with a ranged request for each of
    `sizes` and room for the largest answer."""
    tool = Headless(program, launcher=PINNED)
    request = send_input(tool, url)
    tool.call("api_send_request", {"executionId": "warm", "input": dict(request, url=warm_url)})
    tool.reserve(max(sizes) * 2)
    inputs = {size: dict(ranged_input(tool, url, size), collectionId=request["collectionId"]) for size in sizes}
    return tool, inputs


class CurlPipe:
    """curl fetching the first bytes of a URL into a pipe of the tool's size
    (1 MiB) that this script reads, as it reads the tool's answers: into
    room made ahead and touched, reused from run to run."""

    def __init__(self, size):
        self._buffer = bytearray(b"\0") * (size + (1 << 20))

    def seconds(self, url, size):
        view = memoryview(self._buffer)
        start = time.perf_counter()
        child = subprocess.Popen([*PINNED, "curl", "-s", "-r", f"0-{size - 1}", url], stdout=subprocess.PIPE,
                                 bufsize=0)
        fcntl.fcntl(child.stdout.fileno(), F_SETPIPE_SZ, 1024 * 1024)
        got = 0
        while True:
            count = child.stdout.readinto(view[got:])
            if not count:
                break
            got += count
        child.wait()
        wall = time.perf_counter() - start
        if got != size or child.returncode != 0:
            raise RuntimeError(f"growth: curl gave {got} bytes, ended with {child.returncode}")
        return wall


def growth_line(style, ours, theirs, tiny, half, whole):
    o = {size: statistics.median(times) for size, times in ours.items()}
    t = {size: statistics.median(times) for size, times in theirs.items()}
    spread = lambda times: f"{min(times) * 1000:.0f}-{max(times) * 1000:.0f}"
    beyond = lambda m: (m[whole] - m[tiny]) / (m[half] - m[tiny])
    print(f"growth, {style} ({len(ours[whole])} sends of each size): ours 25 MiB {o[half] * 1000:.0f} ms "
          f"({spread(ours[half])}), 50 MiB {o[whole] * 1000:.0f} ms ({spread(ours[whole])}), "
          f"x{o[whole] / o[half]:.2f}; curl into a pipe {t[half] * 1000:.0f} ms ({spread(theirs[half])}), "
          f"{t[whole] * 1000:.0f} ms ({spread(theirs[whole])}), x{t[whole] / t[half]:.2f}; ours over curl "
          f"{o[half] / t[half]:.2f}x and {o[whole] / t[whole]:.2f}x  load {os.getloadavg()[0]:.1f}, cores {CORES}")
    print(f"growth, {style}, beyond what a 1 KiB GET takes (ours {o[tiny] * 1000:.1f} ms, curl's start and "
          f"request {t[tiny] * 1000:.1f} ms): ours x{beyond(o):.2f}, curl x{beyond(t):.2f}")


def bench_growth(program, base, runs):
    url, warm = base + "/files/limit.bin", base + "/files/data.json"
    tiny, half, whole = 1024, BODY_BYTES // 2, BODY_BYTES
    reference = CurlPipe(whole)
    # A fresh tool per send, as in `large`.
    ours = {tiny: [], half: [], whole: []}
    theirs = {tiny: [], half: [], whole: []}
    for _ in range(runs):
        for size in (tiny, half, whole):
            tool, inputs = growth_tool(program, url, warm, [size])
            try:
                prepared = tool.request("api_send_request", {"executionId": "large", "input": inputs[size]})
                ours[size].append(growth_send(tool, prepared, size))
            finally:
                tool.close()
            theirs[size].append(reference.seconds(url, size))
    growth_line("a fresh tool per send", ours, theirs, tiny, half, whole)
    # Sends of both sizes in turn in one tool, as an application makes
    # them: from the fourth pair on the history holds more bodies than its
    # 256 MiB allow, and each send's recording lets older ones go. The first
    # GROWTH_SETTLED_PAIRS pairs of each tool are not counted; a few 1 KiB
    # sends end each tool's run.
    ours = {tiny: [], half: [], whole: []}
    theirs = {tiny: [], half: [], whole: []}
    for _ in range(runs):
        tool, inputs = growth_tool(program, url, warm, [tiny, half, whole])
        try:
            sends = [size for pair in range(GROWTH_PAIRS) for size in (half, whole)] + [tiny] * 3
            for i, size in enumerate(sends):
                prepared = tool.request("api_send_request", {"executionId": f"s-{i}", "input": inputs[size]})
                wall = growth_send(tool, prepared, size)
                reference_wall = reference.seconds(url, size)
                if i >= 2 * GROWTH_SETTLED_PAIRS:
                    ours[size].append(wall)
                    theirs[size].append(reference_wall)
        finally:
            tool.close()
    growth_line("one tool, 25 and 50 MiB in turn", ours, theirs, tiny, half, whole)


def keep_seconds(url):
    """Seconds for this machine to fetch the body and keep it with its digest,
    as the history does: `curl -o FILE` on the file system of the tool's data
    folder, then `openssl dgst -sha256 FILE`, on the same cores. What the
    tool does of this runs beside the transfer; curl and openssl one after
    the other."""
    with tempfile.TemporaryDirectory(prefix="qv-bench-keep-") as folder:
        body = os.path.join(folder, "body.bin")
        start = time.perf_counter()
        subprocess.run([*PINNED, "sh", "-c", 'curl -s -o "$0" "$1" && openssl dgst -sha256 "$0" >/dev/null', body, url],
                       check=True)
        return time.perf_counter() - start


def pipe_line_seconds(size):
    """Seconds for one answer line of `size` bytes to come from `cat` through
    a pipe of the tool's size (1 MiB) into this script's reader, the one that
    reads the tool's answers: what handing the large answer to its caller
    costs this machine, which `curl -o /dev/null` never pays."""
    digits = size - len('{"id":1,"ok":""}\n')
    with tempfile.NamedTemporaryFile("wb", prefix="qv-bench-line-") as line:
        line.write(b'{"id":1,"ok":"' + b"A" * digits + b'"}\n')
        line.flush()
        # The line goes out once a byte has come in, as an answer follows its
        # request; the file is read from the page cache.
        subprocess.run(["cat", line.name], stdout=subprocess.DEVNULL, check=True)
        reader = Headless.__new__(Headless)
        reader.process = subprocess.Popen([*PINNED, "sh", "-c", 'read -r go; exec cat "$0"', line.name],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        try:
            fcntl.fcntl(reader.process.stdout.fileno(), F_SETPIPE_SZ, 1024 * 1024)
            reader._buffer, reader._start, reader._end = bytearray(1 << 16), 0, 0
            reader.reserve(size * 2)
            start = time.perf_counter()
            reader.process.stdin.write(b"go\n")
            message, arrived = reader._read_line()
            if message is None or len(message["ok"]) != digits:
                raise RuntimeError("large: the line from cat did not come whole")
        finally:
            reader.process.stdin.close()
            reader.process.wait(timeout=60)
    return arrived - start


def bench_large(program, base, runs):
    url = base + "/files/limit.bin"
    ours, theirs, lines, keeps = [], [], [], []
    answer_bytes = (BODY_BYTES + 2) // 3 * 4 + 200
    for _ in range(runs):
        ours.append(large_run(program, url, base + "/files/data.json"))
        theirs.append(curl(["-o", os.devnull, url]))
        lines.append(pipe_line_seconds(answer_bytes))
        keeps.append(keep_seconds(url))
    wall, head, cpu, peak, grown = (statistics.median(s[i] for s in ours) for i in range(5))
    ref_wall, ref_cpu, ref_peak = (statistics.median(s[i] for s in theirs) for i in range(3))
    print(f"large 50 MiB: wall {wall * 1000:.0f} ms vs curl {ref_wall * 1000:.0f} ms ({wall / ref_wall:.2f}x)  "
          f"cpu {cpu * 1000:.0f} ms vs {ref_cpu * 1000:.0f} ms  peak RSS {peak / 1024:.1f} MiB "
          f"({peak * 1024 / BODY_BYTES:.2f}x the body; {grown * 1024 / BODY_BYTES:.2f}x over the tool's RSS before "
          f"the send, its program and libraries) vs curl {ref_peak / 1024:.1f} MiB  "
          f"load {os.getloadavg()[0]:.1f}, cores {CORES}  (tool cpu in {1000 // TICKS} ms ticks)")
    line = statistics.median(lines)
    print(f"large, this machine: the answer's {answer_bytes / 1e6:.0f} MB line from cat through the same pipe into "
          f"the same reader {line * 1000:.0f} ms; curl's fetch and that line together {(ref_wall + line) * 1000:.0f} ms, "
          f"{(ref_wall + line) / ref_wall:.2f}x curl; ours over that {wall / (ref_wall + line):.2f}x")
    keep = statistics.median(keeps)
    print(f"large, keeping the body: ours until the answer's first byte {head * 1000:.0f} ms, its line "
          f"{(wall - head) * 1000:.0f} ms; this machine fetching the body into a file and taking its digest "
          f"(curl -o FILE, then openssl dgst -sha256) {keep * 1000:.0f} ms; that and the line together "
          f"{(keep + line) * 1000:.0f} ms, {(keep + line) / ref_wall:.2f}x curl; ours over that "
          f"{wall / (keep + line):.2f}x")


def detailed_input(tool, url):
    """A request as a user keeps one: query parameters, headers and
    assertions besides its URL."""
    request = send_input(tool, url)
    row = lambda n, key, value: {"id": f"row-{n}", "key": key, "value": value, "enabled": True, "description": ""}
    request["params"] = [row(1, "page", "1"), row(2, "pageSize", "50")]
    request["headers"] = [row(3, "Accept", "application/json"), row(4, "X-Request-Source", "quorvalent-bench")]
    request["settings"] = {"timeoutMs": 30000, "allowInvalidTlsCertificates": False, "assertions": [
        {"kind": "status_equals", "id": "as-1", "enabled": True, "expected": 200},
        {"kind": "header_exists", "id": "as-2", "enabled": True, "name": "content-type"}]}
    return request


def filled_data_dir(program, url, entries, make_input=send_input):
    """A data folder whose history holds `entries` entries of real sends,
    with retention maxEntries at that number."""
    data_dir = tempfile.mkdtemp(prefix="qv-bench-history-")
    tool = Headless(program, data_dir=data_dir)
    try:
        request = make_input(tool, url)
        tool.call("api_set_history_retention", {"retention": retention(entries)})
        for i in range(entries):
            tool.call("api_send_request", {"executionId": f"fill-{i}", "input": request})
    finally:
        tool.close()
    return data_dir, request


def tool_on_copy(program, template):
    """A tool on a fresh copy of the data folder `template`, and that copy."""
    data_dir = tempfile.mkdtemp(prefix="qv-bench-history-")
    shutil.rmtree(data_dir)
    shutil.copytree(template, data_dir)
    return Headless(program, data_dir=data_dir, launcher=PINNED), data_dir


def history_run(program, template, request):
    """Seconds for SENDS sends in a row on a copy of `template`, the history's
    size after them, and the breakdown: the first send's seconds (it loads
    libcurl and opens the connection), the median of the others and the
    tool's CPU seconds for all of them."""
    tool, data_dir = tool_on_copy(program, template)
    try:
        tool.call("api_list_history", {})
        prepared = [tool.request("api_send_request", {"executionId": f"s-{i}", "input": request})
                    for i in range(SENDS)]
        sends = []
        cpu = tool.cpu_seconds()
        start = time.perf_counter()
        for line in prepared:
            sends.append(tool.timed_call("api_send_request", None, prepared=line)[1])
        elapsed = time.perf_counter() - start
        cpu = tool.cpu_seconds() - cpu
        size = len(tool.call("api_list_history", {}))
    finally:
        tool.close()
        shutil.rmtree(data_dir, ignore_errors=True)
    return elapsed, size, (sends[0], statistics.median(sends[1:]), cpu, max(sends[1:]))


def flush_seconds(folder, record_bytes=1536, count=200):
    """Median seconds to put one record on disk in `folder`'s file system, as
    the history's journal does: written into room made ahead, then flushed."""
    fd, path = tempfile.mkstemp(prefix="qv-bench-flush-", dir=folder)
    try:
        os.write(fd, bytes(record_bytes * count))
        os.fsync(fd)
        times = []
        for i in range(count):
            start = time.perf_counter()
            os.pwrite(fd, b"r" * record_bytes, i * record_bytes)
            os.fdatasync(fd)
            times.append(time.perf_counter() - start)
    finally:
        os.close(fd)
        os.unlink(path)
    return statistics.median(times)


def pipe_round_trip_seconds(count=2000):
    """Median seconds for a line to go through a pipe to another process and
    back, as each command and its answer go between a driver and the tool."""
    child = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        times = []
        for _ in range(count):
            start = time.perf_counter()
            child.stdin.write(b"x\n")
            child.stdin.flush()
            child.stdout.readline()
            times.append(time.perf_counter() - start)
    finally:
        child.stdin.close()
        child.wait(timeout=10)
    return statistics.median(times)


def bench_history(program, base, runs):
    url = base + "/files/data.json"
    small, small_request = filled_data_dir(program, url, 10)
    large, large_request = filled_data_dir(program, url, 2000)
    try:
        at_10, at_2000, reference, parts = [], [], [], []
        sizes = set()
        for _ in range(runs):
            seconds, size, breakdown = history_run(program, small, small_request)
            at_10.append(seconds)
            parts.append(breakdown)
            sizes.add(size)
            seconds, size, _ = history_run(program, large, large_request)
            at_2000.append(seconds)
            sizes.add(size)
            reference.append(curl(["-o", os.devnull] + [url] * SENDS)[0])
    finally:
        shutil.rmtree(small, ignore_errors=True)
        shutil.rmtree(large, ignore_errors=True)
    s, l, r = statistics.median(at_10), statistics.median(at_2000), statistics.median(reference)
    print(f"history {SENDS} GETs: at 10 entries {s * 1000:.0f} ms ({s / SENDS * 1000:.2f} ms/send), at 2,000 "
          f"entries {l * 1000:.0f} ms ({l / SENDS * 1000:.2f} ms/send, {l / s:.2f}x of 10), keep-alive curl "
          f"{r * 1000:.0f} ms; ours/curl {s / r:.2f}x at 10, {l / r:.2f}x at 2,000  history sizes {sorted(sizes)}  "
          f"load {os.getloadavg()[0]:.1f}, cores {CORES}")
    first, each, cpu = (statistics.median(p[i] for p in parts) for i in range(3))
    slowest = max(p[3] for p in parts)
    print(f"history at 10 entries, medians: first send {first * 1000:.2f} ms, each later send "
          f"{each * 1000:.3f} ms, tool CPU {cpu * 1000:.0f} ms for the {SENDS} (in {1000 // TICKS} ms ticks); "
          f"slowest later send of all runs {slowest * 1000:.2f} ms")
    # What each send pays to the machine before any work of the tool's: the
    # record's flush before the answer, and the command's way through the
    # driver's pipe and back, which curl, its own client, does not have.
    flush, pipe, request = flush_seconds(tempfile.gettempdir()), pipe_round_trip_seconds(), r / SENDS
    print(f"history, this machine: a record's flush {flush * 1000:.3f} ms, a pipe round trip {pipe * 1000:.3f} ms, "
          f"curl's request {request * 1000:.3f} ms; together {(flush + pipe + request) * 1000:.3f} ms, "
          f"{(flush + pipe + request) / request:.2f}x curl")


def flushed_loop_seconds(url, folder, flush, record_bytes=1536):
    """Seconds for SENDS GETs of `url` on one kept-alive connection, each
    followed, when `flush`, by one record written into room made ahead in a
    file of `folder` and flushed with fdatasync."""
    import http.client
    import urllib.parse
    parts = urllib.parse.urlsplit(url)
    fd, path = tempfile.mkstemp(prefix="qv-bench-floor-", dir=folder)
    connection = http.client.HTTPConnection(parts.hostname, parts.port)
    try:
        os.write(fd, bytes(record_bytes * SENDS))
        os.fsync(fd)
        record = b"r" * record_bytes
        start = time.perf_counter()
        for i in range(SENDS):
            connection.request("GET", parts.path)
            response = connection.getresponse()
            response.read()
            if response.status != 200:
                raise RuntimeError(f"floor: status {response.status}")
            if flush:
                os.pwrite(fd, record, i * record_bytes)
                os.fdatasync(fd)
        return time.perf_counter() - start
    finally:
        connection.close()
        os.close(fd)
        os.unlink(path)


def bench_floor(program, base, runs):
    url = base + "/files/data.json"
    folder = tempfile.gettempdir()
    bare, flushed, reference = [], [], []
    for _ in range(runs):
        bare.append(flushed_loop_seconds(url, folder, False))
        flushed.append(flushed_loop_seconds(url, folder, True))
        reference.append(curl(["-o", os.devnull] + [url] * SENDS)[0])
    b, f, r = statistics.median(bare), statistics.median(flushed), statistics.median(reference)
    print(f"floor {SENDS} GETs on one connection: without a flush {b * 1000:.0f} ms, with one record flushed "
          f"after each {f * 1000:.0f} ms ({(f - b) / SENDS * 1000:.3f} ms a flush), keep-alive curl {r * 1000:.0f} ms; "
          f"with the flush over curl {f / r:.2f}x, without {b / r:.2f}x  load {os.getloadavg()[0]:.1f}")


def grown_data_dir(template, entries):
    """A copy of the data folder `template` whose history holds `entries`
    entries: those of `template` repeated under new ids, bodies left to the
    real ones, the file written as the store writes it (two spaces a level)."""
    import json
    import uuid
    data_dir = tempfile.mkdtemp(prefix="qv-bench-open-")
    shutil.rmtree(data_dir)
    shutil.copytree(template, data_dir)
    path = os.path.join(data_dir, "api_client.json")
    with open(path, encoding="utf-8") as store:
        document = json.load(store)
    originals = document["history"]
    history, payloads = [], dict(document["historyPayloads"])
    for i in range(entries):
        entry = dict(originals[i % len(originals)])
        payload = payloads.get(entry["id"])
        if i >= len(originals):
            entry["id"] = str(uuid.uuid4())
            if payload is not None:
                payload = dict(payload, bodyHandle=None, bodySha256=None, bodySize=0)
                payloads[entry["id"]] = payload
        history.append(entry)
    document["history"] = history
    # The store writes its payloads sorted by entry id.
    document["historyPayloads"] = dict(sorted(payloads.items()))
    document["historyRetention"]["maxEntries"] = entries
    with open(path, "w", encoding="utf-8") as store:
        json.dump(document, store, ensure_ascii=False, indent=2)
    journal = path + ".journal"
    if os.path.exists(journal):
        os.unlink(journal)
    return data_dir, os.path.getsize(path)


def open_run(program, data_dir):
    """Seconds of a fresh tool's first api_get_snapshot on a copy of
    `data_dir`, then of its first and second api_list_history."""
    tool, copy = tool_on_copy(program, data_dir)
    try:
        # The tool is up (its first answer) before the view opens.
        tool.call("app_runtime_info", {})
        _, snapshot = tool.timed_call("api_get_snapshot", {})
        entries, first_list = tool.timed_call("api_list_history", {})
        _, second_list = tool.timed_call("api_list_history", {})
    finally:
        tool.close()
        shutil.rmtree(copy, ignore_errors=True)
    return snapshot, first_list, second_list, len(entries)


def python_load_seconds(data_dir):
    import json
    path = os.path.join(data_dir, "api_client.json")
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
    start = time.perf_counter()
    with open(path, encoding="utf-8") as store:
        json.load(store)
    return time.perf_counter() - start


def bench_open(program, base, runs):
    url = base + "/files/data.json"
    template, _ = filled_data_dir(program, url, 20, detailed_input)
    try:
        for entries in (2000, 32000):
            data_dir, size = grown_data_dir(template, entries)
            try:
                ours, reference, counts = [], [], set()
                for _ in range(runs):
                    snapshot, first_list, second_list, count = open_run(program, data_dir)
                    ours.append((snapshot, first_list, second_list))
                    counts.add(count)
                    reference.append(python_load_seconds(data_dir))
                snapshot, first_list, second_list = (statistics.median(o[i] for o in ours) for i in range(3))
                r = statistics.median(reference)
                print(f"open {entries:,} entries ({size / 1e6:.1f} MB): first api_get_snapshot {ms(snapshot)} ms, "
                      f"first api_list_history {ms(first_list)} ms, second {ms(second_list)} ms; CPython json.load "
                      f"{ms(r)} ms (snapshot {snapshot / r:.2f}x)  listed {sorted(counts)}  "
                      f"load {os.getloadavg()[0]:.1f}, cores {CORES}")
            finally:
                shutil.rmtree(data_dir, ignore_errors=True)
    finally:
        shutil.rmtree(template, ignore_errors=True)


def ms(seconds):
    return f"{seconds * 1000:.1f}"


def first_send(program, template, request, pause):
    """Seconds of a fresh tool's first send on a copy of `template`, made
    `pause` seconds after the view's first reads."""
    tool, data_dir = tool_on_copy(program, template)
    try:
        tool.call("api_get_snapshot", {})
        tool.call("api_list_history", {})
        prepared = tool.request("api_send_request", {"executionId": "first", "input": request})
        time.sleep(pause)
        return tool.timed_call("api_send_request", None, prepared=prepared)[1]
    finally:
        tool.close()
        shutil.rmtree(data_dir, ignore_errors=True)


def bench_first(program, base, runs):
    url = base + "/files/data.json"
    template, request = filled_data_dir(program, url, 10)
    try:
        at_once, later, reference = [], [], []
        for _ in range(runs):
            at_once.append(first_send(program, template, request, 0))
            later.append(first_send(program, template, request, 0.2))
            reference.append(curl(["-o", os.devnull, url])[0])
    finally:
        shutil.rmtree(template, ignore_errors=True)
    now, after, r = statistics.median(at_once), statistics.median(later), statistics.median(reference)
    print(f"first send: at once after the view opened {now * 1000:.2f} ms, 200 ms after it {after * 1000:.2f} ms; "
          f"one curl run {r * 1000:.2f} ms  load {os.getloadavg()[0]:.1f}")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return
    program = sys.argv[1]
    parts = sys.argv[2:] or ["large", "history"]
    base = service_env("QV_TEST_HTTP_URL", "api_send_bench")
    runs = int(os.environ.get("QV_BENCH_RUNS", "5"))
    for part in parts:
        {"large": bench_large, "history": bench_history, "floor": bench_floor, "open": bench_open,
         "first": bench_first, "growth": bench_growth}[part](program, base, runs)


if __name__ == "__main__":
    main()
