#!/usr/bin/python3
"""The runtime update on the real Codex package beside the plain tools.

    bench/codex_runtime_bench.py BUILD_DIR

Needs the test services' certificates in the environment (scripts/test-services)
and the package file that scripts/install-deps keeps in tests/services/codex.
Serves the package from the fake registry, then measures:
  - download + SHA-512 check + unpacking (bench_codex_runtime) beside
    curl + sha512sum + tar -xzf of the same file from the same server;
  - the layout check of the unpacked runtime beside sha256sum of its files.
Prints the times, the ratios and the peak resident sizes.
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def timed(command, **kwargs):
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kwargs)
    return time.monotonic() - start


def peak_rss_kib(command):
    """Peak RSS of one command run under /usr/bin/time."""
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, check=True, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    return int(result.stderr.strip().splitlines()[-1])


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    service = os.path.join(ROOT, "tests/services/codex")
    with open(os.path.join(service, "package-lock.json")) as f:
        pinned = json.load(f)["packages"]["node_modules/@openai/codex-linux-x64"]
    platform_version = pinned["version"]
    version = platform_version[: -len("-linux-x64")]
    package = os.path.join(service, f"openai-codex-{platform_version}.tgz")
    path = f"/@openai/codex/-/codex-{platform_version}.tgz"
    ca = os.environ["QV_TEST_CA_FILE"]
    work = tempfile.mkdtemp(prefix="qv-runtime-bench-")
    try:
        routes = os.path.join(work, "routes.json")
        with open(routes, "w") as f:
            json.dump({path: {"file": package}}, f)
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests/fakes/npm_registry_fake.py"), routes,
                                   os.environ["QV_TEST_TLS_CERT_FILE"], os.environ["QV_TEST_TLS_KEY_FILE"]],
                                  stdout=subprocess.PIPE, text=True)
        base = f"https://localhost:{server.stdout.readline().strip()}"
        try:
            ours_dir = os.path.join(work, "ours")
            out = subprocess.run([os.path.join(build, "bench/bench_codex_runtime"), base, ca, path,
                                  pinned["integrity"], version, ours_dir],
                                 check=True, stdout=subprocess.PIPE, text=True).stdout
            ours = json.loads(out)

            ref_dir = os.path.join(work, "ref")
            os.makedirs(ref_dir)
            script = (f"curl -sS --cacert {ca} -o {ref_dir}/p.tgz {base}{path} && sha512sum {ref_dir}/p.tgz && "
                      f"tar -xzf {ref_dir}/p.tgz -C {ref_dir}")
            reference = timed(["/bin/sh", "-c", script])
            shutil.rmtree(ref_dir)
            os.makedirs(ref_dir)
            ref_rss = max(peak_rss_kib(["curl", "-sS", "--cacert", ca, "-o", f"{ref_dir}/p.tgz", base + path]),
                          peak_rss_kib(["sha512sum", f"{ref_dir}/p.tgz"]),
                          peak_rss_kib(["tar", "-xzf", f"{ref_dir}/p.tgz", "-C", ref_dir]))

            stage = os.path.join(ours_dir, "stage")
            files = [os.path.join(d, n) for d, _, names in os.walk(stage) for n in names if n != "installation.json"]
            hash_runs = sorted(timed(["sha256sum"] + files) for _ in range(3))
        finally:
            server.kill()
        archive_kib = os.path.getsize(package) // 1024
        print(f"install (download + sha512 + unpack): {ours['install_seconds']:.2f} s, "
              f"reference curl + sha512sum + tar -xzf: {reference:.2f} s, ratio {ours['install_seconds'] / reference:.2f}")
        print(f"peak RSS: ours {ours['peak_rss_kib'] / 1024:.0f} MiB (archive {archive_kib / 1024:.0f} MiB "
              f"+ {(ours['peak_rss_kib'] - archive_kib) / 1024:.0f} MiB), reference tools at most {ref_rss / 1024:.0f} MiB")
        print(f"layout check: {ours['layout_seconds']:.2f} s, sha256sum of the files: {hash_runs[1]:.2f} s, "
              f"ratio {ours['layout_seconds'] / hash_runs[1]:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
