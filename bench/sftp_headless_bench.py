#!/usr/bin/env python3
"""SFTP download and upload through quorvalent-headless beside OpenSSH's sftp.

A 500 MiB file (QV_BENCH_TRANSFER_MIB) goes down with sftp_download_file and
up with sftp_upload_path over a session opened by the connect command (key
login, host key confirmed through the fingerprint event), alternating with
`sftp get -f` (our download syncs the file too) and `sftp put` of the same
file. Each side is measured by wall time, CPU seconds (user + system): the
headless process's own from /proc, sftp's and its ssh's from their rusage,
and peak resident memory: the headless process's peak during the transfer
(its peak reset before it), and the largest sum of sftp's and its ssh's
resident memory, sampled every few milliseconds. Runs QV_BENCH_REPEAT times
(default 3) and prints medians and the ratios ours/reference. Wants the QV_TEST_SSH_* variables of scripts/test-services and
root (the remote file is put in the test user's home directly).

  bench/sftp_headless_bench.py path/to/quorvalent-headless
"""

import os
import pwd
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from headless import Headless


def env(name):
    value = os.environ.get(name)
    if not value:
        print(f"sftp_headless_bench: {name} is not set; start scripts/test-services first")
        sys.exit(0)
    return value


HOST = env("QV_TEST_SSH_HOST")
PORT = int(env("QV_TEST_SSH_PORT"))
USER = env("QV_TEST_SSH_USER")
HOME = env("QV_TEST_SSH_HOME")
KEY = os.path.join(env("QV_TEST_SSH_KEYS_DIR"), "openssh_ed25519")
MIB = int(os.environ.get("QV_BENCH_TRANSFER_MIB", "500"))
REPEAT = int(os.environ.get("QV_BENCH_REPEAT", "3"))


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return 0


def tree_rss_kib(pid):
    """The resident memory of `pid` and its children (sftp and its ssh)."""
    total = rss_kib(pid)
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as children:
            for child in children.read().split():
                total += rss_kib(int(child))
    except (FileNotFoundError, ProcessLookupError):
        pass
    return total


def openssh_sftp(command, work, peaks):
    batch = os.path.join(work, "batch")
    with open(batch, "w") as out:
        out.write(command + "\n")
    process = subprocess.Popen(["sftp", "-q", "-b", batch, "-P", str(PORT), "-i", KEY, "-o", "BatchMode=yes",
                                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                "-o", "LogLevel=ERROR", f"{USER}@{HOST}"], stdout=subprocess.DEVNULL)
    peak = 0
    while process.poll() is None:
        peak = max(peak, tree_rss_kib(process.pid))
        time.sleep(0.003)
    if process.returncode != 0:
        raise RuntimeError(f"sftp failed: {process.returncode}")
    peaks.append(peak)


def headless_peak(headless, action, peaks):
    """Runs `action`, keeping the tool's peak resident memory during it."""
    with open(f"/proc/{headless.process.pid}/clear_refs", "w") as clear:
        clear.write("5")  # resets the peak (VmHWM) to the current size
    action()
    peaks.append(headless.status_kib("VmHWM"))


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def measure(action, cpu):
    cpu_before, start = cpu(), time.monotonic()
    action()
    return time.monotonic() - start, cpu() - cpu_before


def report(name, ours, reference, ours_rss, reference_rss):
    wall = statistics.median(run[0] for run in ours)
    cpu = statistics.median(run[1] for run in ours)
    ref_wall = statistics.median(run[0] for run in reference)
    ref_cpu = statistics.median(run[1] for run in reference)
    rss, ref_rss = statistics.median(ours_rss), statistics.median(reference_rss)
    print(f"{name:9} ours {MIB / wall:7.1f} MiB/s {cpu:6.2f} s CPU {rss / 1024:6.1f} MiB peak RSS | "
          f"sftp {MIB / ref_wall:7.1f} MiB/s {ref_cpu:6.2f} s CPU {ref_rss / 1024:6.1f} MiB | "
          f"throughput x{ref_wall / wall:.2f}, CPU x{cpu / ref_cpu:.2f}, peak RSS x{rss / ref_rss:.2f}")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    if os.geteuid() != 0:
        print("sftp_headless_bench: needs root to place the remote file in the test user's home")
        return
    work = tempfile.mkdtemp(prefix="qv-sftp-headless-bench-")
    remote = os.path.join(HOME, os.path.basename(work))
    headless = None
    try:
        block = bytes((i * 7 + i // 4093) & 0xFF for i in range(1 << 20))
        source = os.path.join(work, "source.bin")
        with open(source, "wb") as out:
            for _ in range(MIB):
                out.write(block)
        os.makedirs(remote)
        shutil.copyfile(source, os.path.join(remote, "remote.bin"))
        account = pwd.getpwnam(USER)
        for path in (remote, os.path.join(remote, "remote.bin")):
            os.chown(path, account.pw_uid, account.pw_gid)

        data_dir = os.path.join(work, "data")
        os.makedirs(data_dir)
        headless = Headless(sys.argv[1], data_dir)
        profile = headless.call("create_profile", {"input": {
            "name": "bench", "kind": "ssh", "host": HOST, "port": PORT, "username": USER,
            "authMethod": "private_key", "privateKeyPath": KEY}})

        def confirm(message):
            if message["event"] == "ssh://fingerprint":
                headless.send("confirm_fingerprint", {"sessionId": message["payload"]["sessionId"], "accept": True})

        session = headless.call("connect", {"profileId": profile["id"]}, confirm)["sessionId"]

        idle_with_session = headless.status_kib("VmRSS")
        downloads, gets, uploads, puts = [], [], [], []
        rss = {"download": [], "get": [], "upload": [], "put": []}
        for _ in range(REPEAT):
            downloads.append(measure(lambda: headless_peak(headless, lambda: headless.call("sftp_download_file", {
                "sessionId": session, "remotePath": f"{remote}/remote.bin",
                "localPath": os.path.join(work, "got.bin")}), rss["download"]), headless.cpu_seconds))
            gets.append(measure(lambda: openssh_sftp(
                f"get -f {remote}/remote.bin {work}/sftp-got.bin", work, rss["get"]), children_cpu))
            uploads.append(measure(lambda: headless_peak(headless, lambda: headless.call("sftp_upload_path", {
                "sessionId": session, "localPath": source, "remoteDir": remote,
                "targetName": "put.bin"}), rss["upload"]), headless.cpu_seconds))
            puts.append(measure(lambda: openssh_sftp(f"put {source} {remote}/sftp-put.bin", work, rss["put"]),
                                children_cpu))
        print(f"load average {os.getloadavg()[0]:.2f}; {MIB} MiB, medians of {REPEAT}; the tool's resident memory "
              f"with its session open, before the first transfer: {idle_with_session / 1024:.1f} MiB")
        report("download", downloads, gets, rss["download"], rss["get"])
        report("upload", uploads, puts, rss["upload"], rss["put"])
    finally:
        if headless:
            headless.close()
        shutil.rmtree(remote, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
