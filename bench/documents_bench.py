#!/usr/bin/env python3
"""DOCX export and local image reading through quorvalent-headless, each
beside a reference on the same bytes.

Export: a 64 MiB DOCX (python-docx document plus a stored 64 MiB-sized
filler part) through documents_export_local, beside `base64 -d` into a file
followed by `sync`; with the QV_TEST_SSH_* variables of scripts/test-services
(and root, to make the remote folder in the test user's home) also through
documents_export_sftp, beside `sftp put` of the decoded file. Image:
documents_read_local_image of an 8 MiB PNG beside `base64` of the file.
Reported: median wall seconds of QV_BENCH_RUNS interleaved runs (default 5)
and the ratios, the load average, and the tool's peak RSS against the base64
text.

The tool's time is from sending a request line built beforehand to the
arrival of the answer's line: Python's own building of an 85 MiB line and
parsing of an 11 MiB answer take longer than the tool, and the references
pay for neither. What the pipe and this reader cost for the picture's
answer is measured apart ("image_pipe_floor_s"): a stand-in that answers
each request at once with the same line, read the same way.

  bench/documents_bench.py path/to/quorvalent-headless
"""

import base64
import io
import json
import os
import pwd
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless import Headless  # noqa: E402

RUNS = int(os.environ.get("QV_BENCH_RUNS", "5"))


def make_docx(size):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        z.writestr("_rels/.rels", "<Relationships/>")
        z.writestr("word/document.xml", "<w:document/>")
        z.writestr("word/media/filler.bin", os.urandom(size - 1024))
    return buf.getvalue()


def make_png(size):
    header = b"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR" + (100).to_bytes(4, "big") * 2 + b"\x08\x02\x00\x00\x00"
    return header + os.urandom(size - len(header))


class CannedAnswer(Headless):
    """A stand-in for the tool that answers every request line with `line`
    (an answer to id 1) the moment it arrives."""

    def __init__(self, line, work):
        path = os.path.join(work, "canned.answer")
        with open(path, "wb") as out:
            out.write(line)
        responder = ("import sys\ndata = open(sys.argv[1], 'rb').read()\n"
                     "for _ in sys.stdin.buffer:\n    sys.stdout.buffer.write(data)\n    sys.stdout.buffer.flush()\n")
        self.own_data_dir = None
        self.process = subprocess.Popen([sys.executable, "-c", responder, path], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, bufsize=0)
        self.next_id = 0
        self._buffer = bytearray(1 << 16)
        self._start = 0
        self._end = 0

    def floor(self, runs):
        seconds = []
        for _ in range(runs):
            self.next_id = 0
            seconds.append(self.timed_call("canned", {})[1])
        return statistics.median(seconds)


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def ssh_settings():
    """The test sshd's settings, or None when they are not set or the remote
    folder cannot be made."""
    names = ("HOST", "PORT", "USER", "HOME", "KEYS_DIR")
    values = {name: os.environ.get("QV_TEST_SSH_" + name) for name in names}
    if not all(values.values()) or os.geteuid() != 0:
        return None
    values["KEY"] = os.path.join(values["KEYS_DIR"], "openssh_ed25519")
    return values


def openssh_put(ssh, local, remote, work):
    batch = os.path.join(work, "batch")
    with open(batch, "w") as out:
        out.write(f"put {local} {remote}\n")
    subprocess.run(["sftp", "-q", "-b", batch, "-P", ssh["PORT"], "-i", ssh["KEY"], "-o", "BatchMode=yes",
                    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                    "-o", "LogLevel=ERROR", f"{ssh['USER']}@{ssh['HOST']}"], check=True, stdout=subprocess.DEVNULL)


def connect(tool, ssh):
    profile = tool.call("create_profile", {"input": {
        "name": "bench", "kind": "ssh", "host": ssh["HOST"], "port": int(ssh["PORT"]), "username": ssh["USER"],
        "authMethod": "private_key", "privateKeyPath": ssh["KEY"]}})

    def confirm(message):
        if message["event"] == "ssh://fingerprint":
            tool.send("confirm_fingerprint", {"sessionId": message["payload"]["sessionId"], "accept": True})

    return tool.call("connect", {"profileId": profile["id"]}, confirm)["sessionId"]


def main():
    program = sys.argv[1]
    work = tempfile.mkdtemp(prefix="qv-docs-bench-")
    docx = make_docx(64 * 1024 * 1024 - 4096)
    text = base64.b64encode(docx).decode()
    with open(os.path.join(work, "in.b64"), "w") as f:
        f.write(text)
    png = os.path.join(work, "big.png")
    with open(png, "wb") as f:
        f.write(make_png(8 * 1024 * 1024))

    decoded = os.path.join(work, "in.docx")
    with open(decoded, "wb") as f:
        f.write(docx)

    tool = Headless(program)
    ssh = ssh_settings()
    remote = None
    if ssh:
        remote = os.path.join(ssh["HOME"], os.path.basename(work))
        os.makedirs(remote)
        account = pwd.getpwnam(ssh["USER"])
        os.chown(remote, account.pw_uid, account.pw_gid)
        session = connect(tool, ssh)
    ours, ref, img, img_ref, remote_ours, remote_ref = [], [], [], [], [], []
    try:
        for i in range(RUNS):
            target = os.path.join(work, "out%d.docx" % i)
            args = {"path": target, "contentBase64": text}
            line = tool.request("documents_export_local", args)
            ours.append(tool.timed_call("documents_export_local", args, line)[1])
            del line
            ref_target = os.path.join(work, "ref%d.docx" % i)
            ref.append(timed(lambda: subprocess.run(
                "base64 -d %s > %s && sync" % (os.path.join(work, "in.b64"), ref_target), shell=True, check=True)))
            img.append(tool.timed_call("documents_read_local_image", {"path": png})[1])
            img_ref.append(timed(lambda: subprocess.run(["base64", "-w0", png], stdout=subprocess.DEVNULL, check=True)))
            if ssh:
                args = {"sessionId": session, "path": f"{remote}/out{i}.docx", "contentBase64": text}
                line = tool.request("documents_export_sftp", args)
                remote_ours.append(tool.timed_call("documents_export_sftp", args, line)[1])
                del line
                remote_ref.append(timed(lambda: openssh_put(ssh, decoded, f"{remote}/ref{i}.docx", work)))
        rss = tool.status_kib("VmHWM") * 1024
        picture = tool.call("documents_read_local_image", {"path": png})
        canned = CannedAnswer((json.dumps({"id": 1, "ok": picture}, separators=(",", ":")) + "\n").encode(), work)
        try:
            image_floor = canned.floor(RUNS)
        finally:
            canned.close()
    finally:
        tool.close()
        if remote:
            shutil.rmtree(remote, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    e, r, i_, ir = (statistics.median(x) for x in (ours, ref, img, img_ref))
    figures = {
        "export_local_s": round(e, 3), "base64_d_sync_s": round(r, 3), "export_ratio": round(e / r, 2),
        "read_image_s": round(i_, 3), "base64_s": round(ir, 3), "image_ratio": round(i_ / ir, 2),
        "image_pipe_floor_s": round(image_floor, 4),
    }
    if ssh:
        so, sr = statistics.median(remote_ours), statistics.median(remote_ref)
        figures.update({"export_sftp_s": round(so, 3), "sftp_put_s": round(sr, 3), "sftp_ratio": round(so / sr, 2)})
    figures["peak_rss_over_text"] = round(rss / len(text), 2) if rss else None
    figures["load"] = round(os.getloadavg()[0], 1)
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
