#!/usr/bin/env python3
"""The settings backup beside python3-argon2 and python3-cryptography.

  kdf     read_portable_backup of a small encrypted backup (its time is the
          Argon2id derivation: 19,456 KiB, 2 passes) beside hash_secret_raw
          with the same parameters and the AES-GCM opening;
  large   read_portable_backup of a 25 MiB encrypted backup beside the same
          decryption in Python (JSON, Base64, Argon2id, AES-GCM, payload
          JSON), with the peak resident memory the tool adds.

The command runs in quorvalent-headless (the real command surface); its time
is from request to answer. Each measurement runs QV_BENCH_REPEAT times
(default 5), alternating with the reference; medians and bests are printed.

  bench/backup_bench.py path/to/quorvalent-headless
"""

import base64
import json
import os
import sys
import tempfile

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from headless import Headless, compare

PASSWORD = "a bench password"
LIMIT = 26_214_400


def derive(password, salt):
    return hash_secret_raw(password.encode(), salt, time_cost=2, memory_cost=19456, parallelism=1, hash_len=32,
                           type=Type.ID, version=19)


def write_backup(path, settings_text):
    payload = json.dumps({"settingsJson": settings_text, "profileSecrets": [], "apiSecrets": []},
                         separators=(",", ":")).encode()
    salt, nonce = os.urandom(16), os.urandom(12)
    sealed = AESGCM(derive(PASSWORD, salt)).encrypt(nonce, payload, None)
    envelope = {"format": "quorvalent-encrypted-backup", "version": 1, "kdf": "argon2id",
                "salt": base64.b64encode(salt).decode(), "nonce": base64.b64encode(nonce).decode(),
                "ciphertext": base64.b64encode(sealed).decode()}
    with open(path, "w") as out:
        json.dump(envelope, out, indent=2)


def python_read(path):
    with open(path, "rb") as source:
        envelope = json.loads(source.read())
    salt = base64.b64decode(envelope["salt"], validate=True)
    nonce = base64.b64decode(envelope["nonce"], validate=True)
    plain = AESGCM(derive(PASSWORD, salt)).decrypt(nonce, base64.b64decode(envelope["ciphertext"], validate=True), None)
    return json.loads(plain)["settingsJson"]


def settings_of_size(size):
    head = '{"format":"quorvalent-settings-backup","version":2,"filler":"'
    return head + "x" * (size - len(head) - 2) + '"}'


def main():
    program = sys.argv[1]
    repeat = int(os.environ.get("QV_BENCH_REPEAT", "5"))
    folder = tempfile.mkdtemp(prefix="qv-backup-bench-")
    small = os.path.join(folder, "small.json")
    write_backup(small, settings_of_size(200))
    # Base64 makes 4 bytes of 3: a payload of about 3/4 of the limit fills it.
    large = os.path.join(folder, "large.json")
    write_backup(large, settings_of_size(LIMIT * 3 // 4 - 4096))
    large_size = os.path.getsize(large)
    assert large_size <= LIMIT, large_size

    tool = Headless(program)
    try:
        def ours(path):
            def run():
                _, seconds = tool.timed_call("read_portable_backup", {"path": path, "password": PASSWORD})
                return seconds
            return run

        compare("kdf (small backup read)", ours(small), lambda: python_read(small), repeat, ours_timed=True)
        before = tool.status_kib("VmRSS")
        compare(f"large ({large_size / 1048576:.1f} MiB backup read)", ours(large), lambda: python_read(large),
                repeat, ours_timed=True)
        peak = tool.status_kib("VmHWM")
        print(f"large: tool peak RSS {peak / 1024:.1f} MiB (resident before the reads {before / 1024:.1f} MiB), "
              f"peak over the file {peak * 1024 / large_size:.2f}x, growth over the file "
              f"{(peak - before) * 1024 / large_size:.2f}x")
    finally:
        tool.close()


if __name__ == "__main__":
    main()
