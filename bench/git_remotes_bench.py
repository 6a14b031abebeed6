#!/usr/bin/env python3
"""The git remote and rebase commands beside git itself.

  fetch    git_fetch of a QV_BENCH_GIT_FETCH_COMMITS-commit history (5,000) into
           an empty repository, over ssh:// to the test sshd, beside
           `git fetch --prune origin`;
  push     git_push --set-upstream of QV_BENCH_GIT_PUSH_COMMITS commits (1,000)
           to an empty bare repository over ssh://, beside `git push`;
  rebase   git_rebase_start of a 100-commit plan with 20 rewords beside
           `git rebase -i` fed the same todo through GIT_SEQUENCE_EDITOR, and
           git_rebase_preview of the same 100 commits beside the `git log` the
           plan runs.

The commands run in quorvalent-headless (the real command surface, local
targets); their time is from request to answer. Each measurement runs
QV_BENCH_REPEAT times (default 5), alternating with the reference; medians
and best runs are printed with their ratio.

  bench/git_remotes_bench.py path/to/quorvalent-headless   (QV_TEST_SSH_* exported)
"""

import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from headless import Headless

REPEAT = int(os.environ.get("QV_BENCH_REPEAT", "5"))
FETCH_COMMITS = int(os.environ.get("QV_BENCH_GIT_FETCH_COMMITS", "5000"))
PUSH_COMMITS = int(os.environ.get("QV_BENCH_GIT_PUSH_COMMITS", "1000"))
IDENTITY = {
    "GIT_AUTHOR_NAME": "Bench", "GIT_AUTHOR_EMAIL": "bench@example.invalid",
    "GIT_COMMITTER_NAME": "Bench", "GIT_COMMITTER_EMAIL": "bench@example.invalid",
}


def env(name):
    value = os.environ.get(name)
    if not value:
        print(f"git_remotes_bench: {name} is not set; start scripts/test-services first")
        sys.exit(0)
    return value


def git(cwd, *args, extra_env=None, stdin=None):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True, input=stdin,
                          env=dict(os.environ, **IDENTITY, **(extra_env or {}))).stdout


def history(count, start_mark=1):
    """A fast-import stream of `count` commits on main, each adding a file."""
    parts = []
    for i in range(1, count + 1):
        message = f"commit {i}\n"
        content = f"content {i}\n" * 20
        parts.append(f"commit refs/heads/main\nmark :{i}\ncommitter Bench <b@example.invalid> {1700000000 + i} +0000\n"
                     f"data {len(message)}\n{message}" + (f"from :{i - 1}\n" if i > 1 else "") +
                     f"M 100644 inline d{i % 50}/f{i}.txt\ndata {len(content)}\n{content}\n")
    return "".join(parts)


class GitHeadless(Headless):
    def open(self, folder):
        self.call("local_authorize_root", {"root": folder})
        self.call("workspace_trust_grant", {"descriptor": {"kind": "local", "path": folder}})
        return {"kind": "local", "root": folder}

    def expectation(self, target):
        status = self.call("git_status", {"target": target})
        return {key: status.get(key) for key in ("root", "head", "branch", "upstream")}


def report(name, ours, reference, target):
    ours_s, reference_s = statistics.median(ours), statistics.median(reference)
    print(f"{name}: ours {ours_s:.3f} s, reference {reference_s:.3f} s, ratio {ours_s / reference_s:.2f}x "
          f"(target <= {target}x); best runs {min(ours):.3f} s and {min(reference):.3f} s, "
          f"ratio {min(ours) / min(reference):.2f}x; load {os.getloadavg()[0]:.1f}")


class Server:
    """Bare repositories in a folder of the test user's home, reached over ssh://."""

    def __init__(self, scratch):
        self.user = env("QV_TEST_SSH_USER")
        self.port = env("QV_TEST_SSH_PORT")
        self.home = env("QV_TEST_SSH_HOME")
        key = os.path.join(env("QV_TEST_SSH_KEYS_DIR"), "openssh_ed25519")
        known = env("QV_TEST_SSH_KNOWN_HOSTS")
        self.ssh = (f"ssh -F /dev/null -i {shlex.quote(key)} -o IdentitiesOnly=yes -o BatchMode=yes "
                    f"-o UserKnownHostsFile={shlex.quote(known)} -o StrictHostKeyChecking=yes")
        self.folder = os.path.join(self.home, "git-bench-" + os.path.basename(scratch))
        os.makedirs(self.folder)

    def bare(self, name, source=None):
        path = os.path.join(self.folder, name)
        git(self.folder, "init", "-q", "--bare", path)
        if source:
            git(source, "push", "-q", path, "main")
        subprocess.run(["chown", "-R", f"{self.user}:", self.folder], check=True)
        return f"ssh://{self.user}@127.0.0.1:{self.port}{path}"

    def clone_target(self, parent, name, url):
        path = os.path.join(parent, name)
        git(parent, "init", "-q", "-b", "main", path)
        git(path, "remote", "add", "origin", url)
        git(path, "config", "core.sshCommand", self.ssh)
        return path

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def bench_fetch(headless, server, scratch):
    seed = os.path.join(scratch, "fetch-seed")
    git(scratch, "init", "-q", "-b", "main", seed)
    git(seed, "fast-import", "--quiet", stdin=history(FETCH_COMMITS))
    url = server.bare("fetch.git", seed)
    ours, reference = [], []
    for run in range(REPEAT):
        mine = server.clone_target(scratch, f"fetch-ours-{run}", url)
        theirs = server.clone_target(scratch, f"fetch-ref-{run}", url)
        target = headless.open(mine)
        args = {"target": target, "remote": "origin", "expectedState": headless.expectation(target)}
        start = time.monotonic()
        git(theirs, "fetch", "--prune", "origin")
        reference.append(time.monotonic() - start)
        ours.append(headless.timed_call("git_fetch", args)[1])
        shutil.rmtree(mine)
        shutil.rmtree(theirs)
    report(f"git_fetch of {FETCH_COMMITS} commits over ssh://", ours, reference, 1.1)


def bench_push(headless, server, scratch):
    source = os.path.join(scratch, "push-source")
    git(scratch, "init", "-q", "-b", "main", source)
    git(source, "fast-import", "--quiet", stdin=history(PUSH_COMMITS))
    git(source, "reset", "-q", "--hard")
    git(source, "config", "core.sshCommand", server.ssh)
    target = headless.open(source)
    ours, reference = [], []
    for run in range(REPEAT):
        for remote, times in (("ref", reference), ("ours", ours)):
            url = server.bare(f"push-{remote}-{run}.git")
            # Removing the remote also drops the upstream that the run before set.
            subprocess.run(["git", "remote", "remove", "origin"], cwd=source, capture_output=True)
            git(source, "remote", "add", "origin", url)
            if remote == "ref":
                start = time.monotonic()
                git(source, "push", "-q", "--set-upstream", "origin", "main")
                times.append(time.monotonic() - start)
            else:
                args = {"target": target, "remote": "origin", "branch": "main", "setUpstream": True,
                        "expectedState": headless.expectation(target)}
                times.append(headless.timed_call("git_push", args)[1])
    report(f"git_push of {PUSH_COMMITS} commits over ssh://", ours, reference, 1.1)


def bench_rebase(headless, scratch):
    repo = os.path.join(scratch, "rebase")
    git(scratch, "init", "-q", "-b", "main", repo)
    git(repo, "config", "user.name", "Bench")
    git(repo, "config", "user.email", "bench@example.invalid")
    git(repo, "fast-import", "--quiet", stdin=history(101))
    git(repo, "reset", "-q", "--hard")
    base = git(repo, "rev-parse", "main~100").strip()
    head = git(repo, "rev-parse", "HEAD").strip()
    target = headless.open(repo)

    plan, _ = headless.timed_call("git_rebase_preview", {"target": target, "revision": base})
    steps = []
    for i, commit in enumerate(plan["commits"]):
        step = dict(commit)
        if i % 5 == 0:
            step["action"] = "reword"
            step["message"] = f"renamed {i}: it's \"quoted\""
        steps.append(step)
    todo = "".join(f"pick {s['hash']}\n" + (f"exec git commit --amend --only -m {shlex.quote(s['message'])}\n"
                                            if s["action"] == "reword" else "") for s in steps)
    todo_file = os.path.join(scratch, "todo")
    with open(todo_file, "w") as out:
        out.write(todo)

    log_args = ["log", "--reverse", "--topo-order", "-101", "--format=%H%x00%P%x00%s", f"{base}..{head}", "--"]
    ours, reference = [], []
    for _ in range(REPEAT):
        start = time.monotonic()
        git(repo, *log_args)
        reference.append(time.monotonic() - start)
        ours.append(headless.timed_call("git_rebase_preview", {"target": target, "revision": base})[1])
    report("git_rebase_preview of 100 commits", ours, reference, 1.5)

    ours, reference = [], []
    for _ in range(REPEAT):
        start = time.monotonic()
        git(repo, "rebase", "-i", "--no-autostash", "--reapply-cherry-picks", "--empty=ask", base,
            extra_env={"GIT_SEQUENCE_EDITOR": f"cp {shlex.quote(todo_file)}", "GIT_EDITOR": "true"})
        reference.append(time.monotonic() - start)
        git(repo, "reset", "-q", "--hard", head)
        args = {"target": target, "revision": base, "expectedHash": base, "steps": steps,
                "expectedState": headless.expectation(target)}
        answer, elapsed = headless.timed_call("git_rebase_start", args)
        ours.append(elapsed)
        recovery = answer["message"].rsplit("branch ", 1)[1].split(" ")[0]
        git(repo, "reset", "-q", "--hard", head)
        git(repo, "branch", "-D", recovery)
    report("git_rebase_start of 100 commits with 20 rewords", ours, reference, 1.2)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    print(f"load average at start: {os.getloadavg()}")
    scratch = tempfile.mkdtemp(prefix="qv-git-bench-work-")
    server = Server(scratch)
    headless = GitHeadless(sys.argv[1])
    try:
        bench_fetch(headless, server, scratch)
        bench_push(headless, server, scratch)
        bench_rebase(headless, scratch)
    finally:
        headless.close()
        server.close()
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
