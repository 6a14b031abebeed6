"""Bare DevTools clients of a fresh Chromium, for the floor of the embedded
browser's cold first page: each starts the browser the way the browser
session does (the same switches, the pipe, no startup window) and opens one
page with no more than a given set of steps, so that what the steps cost in
the browser itself is measured apart from the program that sends them.

Shapes (from least to most work):
  direct    the target is created at the address itself;
  blank     the target is created at about:blank, attached, and navigated
            to the address (the shape every session's page has);
  steps     every step a session's open takes before its first navigation:
            the browser's set-up (downloads, clipboard, target discovery,
            pages held at their start, document requests intercepted), the
            blank target, the held page let go, the attach, the eight
            domains, the page's three scripts and two bindings awaited, the
            focus; then the navigation, with every paused request let go.

The page's scripts are read from the browser's sources, so that the steps
carry the same work as the session's.
"""

import fcntl
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

from browser_load_bench import chromium

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOMAINS = ("Runtime.enable", "Log.enable", "Network.enable", "Page.enable", "DOM.enable", "Accessibility.enable",
           "Performance.enable", "Overlay.enable")
SHAPES = ("direct", "blank", "steps")


def browser_arguments(profile):
    """The switches the browser session starts its Chromium with, headless."""
    args = [chromium(), "--remote-debugging-pipe", "--user-data-dir=" + profile, "--no-first-run",
            "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--disable-extensions", "--disable-default-apps", "--password-store=basic",
            "--no-startup-window", "--headless=new"]
    if os.geteuid() == 0:
        args += ["--no-sandbox", "--disable-gpu"]
    return args + ["--disable-popup-blocking", "--disable-features=BackForwardCache"]


def page_scripts():
    """The overlay, navigation guard and page watch scripts, in that order."""
    scripts = []
    for name in ("loading_overlay", "navigation_guard", "page_watch"):
        with open(os.path.join(ROOT, "src", "browser", name + ".cpp")) as source:
            found = re.search(r'R"JS\((.*?)\)JS"', source.read(), re.S)
        if not found:
            raise RuntimeError("no script in src/browser/%s.cpp" % name)
        scripts.append(found.group(1))
    return scripts


class Pipe:
    """Chromium on --remote-debugging-pipe: commands on its fd 3, messages on its fd 4."""

    def __init__(self, args):
        commands_read, self.commands = os.pipe()
        self.messages, messages_write = os.pipe()
        # Both child ends above the two numbers they are moved to.
        child_read = fcntl.fcntl(commands_read, fcntl.F_DUPFD, 10)
        child_write = fcntl.fcntl(messages_write, fcntl.F_DUPFD, 10)
        os.close(commands_read)
        os.close(messages_write)

        def child_ends():
            os.dup2(child_read, 3)
            os.dup2(child_write, 4)

        self.process = subprocess.Popen(args, pass_fds=(3, 4), preexec_fn=child_ends, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(child_read)
        os.close(child_write)
        self.next_id = 0
        self.answers = {}
        self.events = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        pending = b""
        while True:
            chunk = os.read(self.messages, 1 << 16)
            if not chunk:
                with self.changed:
                    self.answers = None
                    self.changed.notify_all()
                return
            pending += chunk
            while b"\0" in pending:
                text, pending = pending.split(b"\0", 1)
                message = json.loads(text)
                with self.changed:
                    if "id" in message:
                        self.answers[message["id"]] = message
                    else:
                        self.events.append(message)
                    self.changed.notify_all()

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        return self.next_id

    def answer(self, wanted, timeout=30):
        deadline = time.monotonic() + timeout
        with self.changed:
            while self.answers is not None and wanted not in self.answers:
                if not self.changed.wait(deadline - time.monotonic()):
                    raise RuntimeError("no answer from Chromium")
            if self.answers is None:
                raise RuntimeError("Chromium ended")
            message = self.answers[wanted]
        if "error" in message:
            raise RuntimeError("Chromium refused: %s" % message["error"])
        return message.get("result", {})

    def call_all(self, commands):
        return [self.answer(wanted) for wanted in [self.send(*command) for command in commands]]

    def take_events(self, start):
        """The events from index `start` on, waiting briefly for one."""
        with self.changed:
            if len(self.events) <= start:
                self.changed.wait(0.05)
            return self.events[start:]

    def close(self):
        os.killpg(self.process.pid, 9)
        self.process.wait()
        os.close(self.commands)
        os.close(self.messages)


def open_page(shape, url, loaded, scripts, cpus):
    """Opens `url` in a fresh Chromium with the steps of `shape`; returns
    the spawn's time, to be set against the time `loaded` (an Event set by
    the page's own load report) is set."""
    profile = tempfile.mkdtemp(prefix="qv-bench-floor-")
    start = time.perf_counter()
    browser = Pipe(["taskset", "-c", cpus] + browser_arguments(profile))
    try:
        if shape == "steps":
            browser.call_all([
                ("Browser.setDownloadBehavior", {"behavior": "deny"}),
                ("Browser.setPermission", {"permission": {"name": "clipboard-read"}, "setting": "denied"}),
                ("Target.setDiscoverTargets", {"discover": True}),
                ("Target.setAutoAttach", {"autoAttach": True, "filter": [{"type": "page"}], "flatten": True,
                                          "waitForDebuggerOnStart": True}),
                ("Fetch.enable", {"patterns": [{"requestStage": "Request", "resourceType": "Document"}]}),
            ])
        created = browser.answer(browser.send("Target.createTarget", {
            "url": url if shape == "direct" else "about:blank", "newWindow": True, "width": 1280, "height": 800}))
        target = created["targetId"]
        seen = 0
        released = set()

        def let_go():
            # Held pages go on; paused document requests continue.
            nonlocal seen
            events = browser.take_events(seen)
            seen += len(events)
            for event in events:
                params = event.get("params", {})
                if event.get("method") == "Target.attachedToTarget" and params.get("waitingForDebugger"):
                    if params["sessionId"] not in released:
                        released.add(params["sessionId"])
                        browser.send("Runtime.runIfWaitingForDebugger", {}, params["sessionId"])
                        browser.send("Target.detachFromTarget", {"sessionId": params["sessionId"]})
                elif event.get("method") == "Fetch.requestPaused":
                    browser.send("Fetch.continueRequest", {"requestId": params["requestId"]})

        if shape != "direct":
            let_go()
            session = browser.answer(browser.send("Target.attachToTarget", {"targetId": target, "flatten": True}))
            session = session["sessionId"]
            if shape == "steps":
                for domain in DOMAINS:
                    browser.send(domain, {}, session)
                overlay, guard, watch = scripts
                browser.call_all([
                    ("Page.addScriptToEvaluateOnNewDocument", {"source": overlay}, session),
                    ("Page.addScriptToEvaluateOnNewDocument",
                     {"source": guard, "worldName": "quorvalent-navigation-guard"}, session),
                    ("Runtime.addBinding",
                     {"executionContextName": "quorvalent-page-watch", "name": "__quorvalentTitleChanged"}, session),
                    ("Runtime.addBinding",
                     {"executionContextName": "quorvalent-page-watch", "name": "__quorvalentViewportChanged"},
                     session),
                    ("Page.addScriptToEvaluateOnNewDocument",
                     {"source": watch, "worldName": "quorvalent-page-watch"}, session),
                    ("Target.activateTarget", {"targetId": target}),
                ])
            browser.send("Page.navigate", {"url": url}, session)
        deadline = time.monotonic() + 60
        while not loaded.is_set():
            if time.monotonic() > deadline:
                raise RuntimeError("the %s floor never loaded the page" % shape)
            let_go()
        return start
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)
