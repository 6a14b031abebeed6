#!/usr/bin/env python3
"""A scripted language server for the language-server client's tests.

It speaks JSON-RPC in Content-Length frames on its standard streams and does
what the file ".lsp-fake.json" in its working folder (the workspace) says:

  initialize      "accept" (default), "refuse" (an error with a message),
                  "refuse-null" (error null), "silent" (never answers),
                  "close" (closes its output at once)
  stderr          text written to standard error before anything else
  stderr_bytes    that many bytes of standard error besides
  children        that many children that only sleep, started first and
                  left in the server's process group (as a server's helper
                  processes are)
  before_init     messages sent before the initialize answer (server requests)
  big_frame       bytes of padding in a notification sent, in pieces, right
                  after the initialize answer
  on_open         what a didOpen or didChange publishes: "lines" (default: one
                  diagnostic per line holding BAD, at the document's version),
                  "stale" (the lines at version 0, then as "lines"),
                  "foreign" (the lines for a URI outside the workspace, then
                  as "lines"), "many" (1,500 diagnostics), "nothing", "exit"
                  (says "dying" on standard error and ends)

Every message it receives is appended, one JSON text a line, to
".lsp-fake-received.jsonl" in the same folder, unless "record" is false (a
benchmark's megabytes of changes).
"""
import json
import os
import subprocess
import sys
import time

script = {}
try:
    with open(".lsp-fake.json", encoding="utf-8") as handle:
        script = json.load(handle)
except FileNotFoundError:
    pass

out = sys.stdout.buffer
inp = sys.stdin.buffer


def send(message, pieces=1):
    body = json.dumps(message, separators=(",", ":")).encode("utf-8")
    frame = b"Content-Length: %d\r\n\r\n" % len(body) + body
    step = max(1, len(frame) // pieces)
    for start in range(0, len(frame), step):
        out.write(frame[start:start + step])
        out.flush()
        if pieces > 1:
            time.sleep(0.001)


def receive():
    length = None
    while True:
        line = inp.readline()
        if not line:
            return None
        line = line.rstrip(b"\r\n")
        if not line:
            break
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    body = inp.read(length)
    if script.get("record", True):
        with open(".lsp-fake-received.jsonl", "ab") as log:
            log.write(body + b"\n")
    return json.loads(body)


def publish(uri, version, text):
    mode = script.get("on_open", "lines")
    if mode == "nothing":
        return
    if mode == "exit":
        sys.stderr.write("dying\n")
        sys.stderr.flush()
        sys.exit(0)
    diagnostics = []
    if mode == "many":
        diagnostics = [{"range": {"start": {"line": i, "character": 0}}, "message": "item %d" % i} for i in range(1500)]
    else:
        for number, line in enumerate(text.split("\n")):
            column = line.find("BAD")
            if column >= 0:
                diagnostics.append({
                    "range": {"start": {"line": number, "character": column},
                              "end": {"line": number, "character": column + 3}},
                    "severity": 1, "source": "fake", "code": 7, "message": "BAD is not allowed"})
    # A publication that does not apply, then one that does: once the second
    # is in, the client has dealt with the first.
    if mode in ("stale", "foreign"):
        send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
              "params": {"uri": "file:///elsewhere/outside.txt" if mode == "foreign" else uri,
                         "version": 0 if mode == "stale" else version, "diagnostics": diagnostics}})
    send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
          "params": {"uri": uri, "version": version, "diagnostics": diagnostics}})


for _ in range(script.get("children", 0)):
    subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
if script.get("stderr"):
    sys.stderr.write(script["stderr"])
    sys.stderr.flush()
if script.get("stderr_bytes"):
    chunk = "e" * 65536
    left = script["stderr_bytes"]
    while left > 0:
        sys.stderr.write(chunk[:left])
        left -= len(chunk)
    sys.stderr.flush()

documents = {}
while True:
    message = receive()
    if message is None:
        break
    method = message.get("method") if isinstance(message, dict) else None
    if method == "initialize":
        mode = script.get("initialize", "accept")
        if mode == "close":
            out.flush()
            os.close(1)
            time.sleep(30)
            break
        for extra in script.get("before_init", []):
            send(extra)
        if mode == "silent":
            continue
        if mode == "refuse":
            send({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32000, "message": "não hoje"}})
        elif mode == "refuse-null":
            send({"jsonrpc": "2.0", "id": message["id"], "error": None})
        else:
            send({"jsonrpc": "2.0", "id": message["id"], "result": {"capabilities": {"textDocumentSync": 1}}})
            if script.get("big_frame"):
                send({"jsonrpc": "2.0", "method": "window/logMessage",
                      "params": {"type": 4, "message": "x" * script["big_frame"]}}, pieces=64)
    elif method in ("textDocument/didOpen", "textDocument/didChange"):
        document = message["params"]["textDocument"]
        if method == "textDocument/didOpen":
            text = document["text"]
        else:
            text = message["params"]["contentChanges"][0]["text"]
        publish(document["uri"], document["version"], text)
    elif method == "exit":
        break
