#!/usr/bin/env python3
"""The S3 browser beside reference tools, on the s3rver of scripts/test-services.

  listing   s3_list_objects of one level of 20,000 keys (QV_BENCH_S3_KEYS;
            0 skips it) beside `aws s3api list-objects-v2` of the same level;
  transfer  s3_upload_object and s3_download_object of a 1 GiB file
            (QV_BENCH_S3_MIB) beside `curl --aws-sigv4` putting and getting it,
            with the peak resident memory each adds;
  probe     the rttMs of s3_health_probe, the first of a fresh tool and the
            ones after it, beside the time of `curl --aws-sigv4 -I` on the
            bucket (s3rver answers HEAD of a bucket by listing it, so its
            time grows with the objects the bucket holds).

The commands run in quorvalent-headless (the real command surface); their
time is from request to answer. Each measurement runs QV_BENCH_REPEAT times
(default 3), alternating with the reference; medians are printed, and the
best runs beside them (on a loaded machine the best is the steadier figure).

  bench/s3_bench.py path/to/quorvalent-headless     (QV_TEST_S3_* exported)
"""

import concurrent.futures
import datetime
import hashlib
import hmac
import http.client
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fakes"))
from s3_fake import signing_key  # noqa: E402  (the fake's SigV4 key derivation)

from headless import Headless  # noqa: E402

REGION = "us-east-1"
EMPTY_HASH = hashlib.sha256(b"").hexdigest()


def env(name):
    value = os.environ.get(name)
    if not value:
        print(f"s3_bench: {name} is not set; start scripts/test-services first")
        sys.exit(0)
    return value


ENDPOINT = env("QV_TEST_S3_ENDPOINT")
BUCKET = env("QV_TEST_S3_BUCKET")
ACCESS_KEY = env("QV_TEST_S3_ACCESS_KEY")
SECRET_KEY = env("QV_TEST_S3_SECRET_KEY")
KEYS = int(os.environ.get("QV_BENCH_S3_KEYS", "20000"))
MIB = int(os.environ.get("QV_BENCH_S3_MIB", "1024"))
REPEAT = int(os.environ.get("QV_BENCH_REPEAT", "3"))


def put_object(connection, key, body):
    """One signed PutObject over an open connection (for filling the level)."""
    host = urllib.parse.urlparse(ENDPOINT).netloc
    path = "/" + BUCKET + "/" + urllib.parse.quote(key, safe="/-_.~")
    now = datetime.datetime.now(datetime.timezone.utc)
    amz_date = now.strftime("%Y%m%dT%H%M%SZ")
    payload = hashlib.sha256(body).hexdigest()
    headers = {"host": host, "x-amz-content-sha256": payload, "x-amz-date": amz_date}
    signed = ";".join(sorted(headers))
    canonical = "\n".join(
        ["PUT", path, "", "".join(f"{k}:{headers[k]}\n" for k in sorted(headers)), signed, payload]
    )
    scope = f"{amz_date[:8]}/{REGION}/s3/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    signature = hmac.new(signing_key(SECRET_KEY, amz_date[:8], REGION, "s3"), to_sign.encode(), hashlib.sha256)
    headers["authorization"] = (
        f"AWS4-HMAC-SHA256 Credential={ACCESS_KEY}/{scope},SignedHeaders={signed},Signature={signature.hexdigest()}"
    )
    connection.request("PUT", path, body=body, headers=headers)
    response = connection.getresponse()
    response.read()
    if response.status != 200:
        raise RuntimeError(f"PUT {key}: {response.status}")


def fill_level(prefix, count):
    netloc = urllib.parse.urlparse(ENDPOINT).netloc

    def worker(indices):
        connection = http.client.HTTPConnection(netloc, timeout=60)
        for i in indices:
            put_object(connection, f"{prefix}objeto-{i:06d}.txt", b"x")
        connection.close()

    threads = 16
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        list(pool.map(worker, [range(t, count, threads) for t in range(threads)]))


class S3Headless(Headless):
    """quorvalent-headless with one S3 profile, answering one request at a time."""

    def __init__(self, binary):
        super().__init__(binary, env=dict(os.environ, QV_TEST_S3_ENDPOINT=ENDPOINT))
        profile = {
            "name": "bench",
            "kind": "s3",
            "bucket": BUCKET,
            "region": REGION,
            "accessKeyId": ACCESS_KEY,
            "secretAccessKey": SECRET_KEY,
        }
        self.profile_id = self.call("create_profile", {"input": profile})["id"]


def run_measured(argv, extra_env=None):
    """Wall seconds and peak RSS (KiB) of one run of a program. GNU time
    reports the peak: this process's own size, which a child shares until it
    execs, would hide the program's."""
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.monotonic()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name, *argv], stdout=subprocess.DEVNULL,
                       env=dict(os.environ, **(extra_env or {})), check=True)
        elapsed = time.monotonic() - start
        return elapsed, int(peak.read().split()[-1])


def curl(*args):
    return [
        "curl", "-sS", "--fail", "--aws-sigv4", f"aws:amz:{REGION}:s3", "--user", f"{ACCESS_KEY}:{SECRET_KEY}", *args
    ]


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    binary = sys.argv[1]
    # The reference tools come from Debian, installed here only.
    for tool, package in (("aws", "awscli"), ("/usr/bin/time", "time")):
        if shutil.which(tool) is None:
            if os.geteuid() != 0:
                print(f"s3_bench: {tool} is missing (apt-get install {package})")
                sys.exit(1)
            subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", package], check=True)
    print(f"load average at start: {os.getloadavg()}")

    if KEYS > 0:
        bench_listing(binary)
    bench_transfers(binary)
    bench_probe(binary)
    print(f"load average at end: {os.getloadavg()}")


def bench_listing(binary):
    level = f"bench-lista-{uuid.uuid4()}/"
    started = time.monotonic()
    fill_level(level, KEYS)
    print(f"level of {KEYS} keys filled in {time.monotonic() - started:.1f} s")
    aws_env = {"AWS_ACCESS_KEY_ID": ACCESS_KEY, "AWS_SECRET_ACCESS_KEY": SECRET_KEY, "AWS_DEFAULT_REGION": REGION}
    aws = ["aws", "--endpoint-url", ENDPOINT, "s3api", "list-objects-v2", "--bucket", BUCKET, "--prefix", level,
           "--delimiter", "/", "--output", "json"]
    ours, reference = [], []
    headless = S3Headless(binary)
    for _ in range(REPEAT):
        reference.append(run_measured(aws, aws_env)[0])
        entries, elapsed = headless.timed_call("s3_list_objects", {"profileId": headless.profile_id, "prefix": level})
        assert len(entries) == KEYS, len(entries)
        ours.append(elapsed)
    headless.close()
    ours_s, reference_s = statistics.median(ours), statistics.median(reference)
    print(f"listing {KEYS} keys: s3_list_objects {ours_s:.2f} s, aws s3api list-objects-v2 {reference_s:.2f} s, "
          f"ratio {ours_s / reference_s:.2f}x (target <= 1.0x); best runs {min(ours):.2f} s and "
          f"{min(reference):.2f} s, ratio {min(ours) / min(reference):.2f}x")



def bench_probe(binary):
    first, later, reference = [], [], []
    for _ in range(REPEAT):
        headless = S3Headless(binary)
        for i in range(6):
            sample, _ = headless.timed_call("s3_health_probe", {"profileId": headless.profile_id})
            (later if i else first).append(sample["rttMs"])
        headless.close()
        for _ in range(5):
            out = subprocess.run(curl("-I", "-H", f"x-amz-content-sha256: {EMPTY_HASH}", "-o", "/dev/null", "-w", "%{time_total}", f"{ENDPOINT}/{BUCKET}"),
                                 capture_output=True, text=True, check=True).stdout
            reference.append(float(out) * 1000)
    print(f"health probe: first of a tool {statistics.median(first):.0f} ms (best {min(first)}), later "
          f"{statistics.median(later):.0f} ms (best {min(later)}); curl -I {statistics.median(reference):.0f} ms "
          f"(best {min(reference):.0f})")


def bench_transfers(binary):
    work = tempfile.mkdtemp(prefix="qv-s3-bench-files-")
    source = os.path.join(work, "origem.bin")
    block = bytes((i * 7 + i // 4093) & 0xFF for i in range(1 << 20))
    with open(source, "wb") as out:
        for _ in range(MIB):
            out.write(block)
    size = MIB << 20
    key_ours = f"bench-transfer-{uuid.uuid4()}/origem.bin"
    key_curl = f"bench-transfer-{uuid.uuid4()}/origem.bin"
    url_curl = f"{ENDPOINT}/{BUCKET}/{key_curl}"
    results = {"upload": ([], [], [], []), "download": ([], [], [], [])}
    for _ in range(REPEAT):
        # References.
        elapsed, rss = run_measured(curl("-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", source, url_curl,
                                         "-o", "/dev/null"))
        results["upload"][1].append(elapsed)
        results["upload"][3].append(rss)
        target = os.path.join(work, "curl.bin")
        elapsed, rss = run_measured(curl("-H", f"x-amz-content-sha256: {EMPTY_HASH}", url_curl, "-o", target))
        results["download"][1].append(elapsed)
        results["download"][3].append(rss)
        os.unlink(target)
        # Ours, each in a fresh tool so the peak belongs to the one transfer.
        for direction in ("upload", "download"):
            headless = S3Headless(binary)
            headless.timed_call("s3_health_probe", {"profileId": headless.profile_id})
            before = headless.status_kib("VmHWM")
            if direction == "upload":
                _, elapsed = headless.timed_call(
                    "s3_upload_object",
                    {"profileId": headless.profile_id, "localPath": source, "prefix": key_ours.split("/")[0]})
            else:
                target = os.path.join(work, "nosso.bin")
                _, elapsed = headless.timed_call(
                    "s3_download_object", {"profileId": headless.profile_id, "key": key_ours, "localPath": target})
                assert os.path.getsize(target) == size
                os.unlink(target)
            results[direction][0].append(elapsed)
            results[direction][2].append(headless.status_kib("VmHWM") - before)
            headless.close()
    shutil.rmtree(work, ignore_errors=True)
    for direction, (ours, reference, growth, curl_rss) in results.items():
        ours_mib_s = MIB / statistics.median(ours)
        reference_mib_s = MIB / statistics.median(reference)
        print(f"{direction} {MIB} MiB: ours {ours_mib_s:.0f} MiB/s, curl {reference_mib_s:.0f} MiB/s, "
              f"ratio {ours_mib_s / reference_mib_s:.2f}x (target >= 0.9x), best runs ratio "
              f"{min(reference) / min(ours):.2f}x; "
              f"peak RSS growth {max(growth) / 1024:.1f} MiB (target <= 16 MiB), curl peak RSS "
              f"{max(curl_rss) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
