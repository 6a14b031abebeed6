#!/usr/bin/env python3
"""A scripted debug adapter for the debug client's tests.

It speaks the Debug Adapter Protocol in Content-Length frames on its standard
streams and does what the file ".dap-fake.json" in its working folder says:

  initialize     "accept" (default), "refuse" (success false with a message),
                 "refuse-string" (success "true", a string), "silent" (never
                 answers), "close" (closes its output at once)
  raw            byte strings (latin-1 text) written as they are before the
                 initialize answer: broken headers, bare line feeds, ...
  split          the initialize answer is written in pieces of this many bytes
  big_output     bytes of an output event sent before the initialize answer
  reverse        a request of the adapter sent after the initialize answer
  stderr_bytes   bytes written to standard error at start
  stop           after configurationDone: a stopped event (threadId, reason,
                 description as given; default thread 1, reason "breakpoint")
  threads        the threads listed (default [{"id": 1}])
  frames         the stackTrace frames (default one frame of prog.py)
  scopes         the scopes (default [{"variablesReference": 5}])
  variables      per reference (text key) the variables; "count:N" makes N
  verify         false: every breakpoint is answered unverified
  fail           command names answered with success false
  output         texts sent as output events after configurationDone
  late_stacks    true: the stackTrace requests after a "next" are answered
                 only once the next "continue" has the program run on

Every message it receives is appended, one JSON text a line, to
".dap-fake-received.jsonl" in the same folder.
"""
import json
import os
import sys
import time

script = {}
try:
    with open(".dap-fake.json", encoding="utf-8") as handle:
        script = json.load(handle)
except FileNotFoundError:
    pass

out = sys.stdout.buffer
inp = sys.stdin.buffer
seq = [1]


def frame(message):
    body = json.dumps(message, separators=(",", ":")).encode()
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


def send(message, pieces=0):
    if "seq" not in message:
        message["seq"] = seq[0]
        seq[0] += 1
    data = frame(message)
    if pieces:
        for start in range(0, len(data), pieces):
            out.write(data[start:start + pieces])
            out.flush()
            time.sleep(0.01)
    else:
        out.write(data)
        out.flush()


def respond(request, body=None, success=True, message=None):
    reply = {"type": "response", "request_seq": request["seq"], "command": request["command"], "success": success}
    if body is not None:
        reply["body"] = body
    if message is not None:
        reply["message"] = message
    send(reply)


def event(name, body=None):
    message = {"type": "event", "event": name}
    if body is not None:
        message["body"] = body
    send(message)


def read_message():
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
    return json.loads(body)


def variables_of(reference):
    wanted = script.get("variables", {}).get(str(reference))
    if wanted is None:
        return [{"name": "x", "value": "1", "type": "int", "variablesReference": 0}]
    if isinstance(wanted, str) and wanted.startswith("count:"):
        return [{"name": "v%d" % i, "value": str(i), "variablesReference": 0} for i in range(int(wanted[6:]))]
    return wanted


if script.get("stderr_bytes"):
    sys.stderr.buffer.write(b"e" * script["stderr_bytes"])
    sys.stderr.buffer.flush()

log = open(".dap-fake-received.jsonl", "a", encoding="utf-8")
fail = set(script.get("fail", []))
stepped = False
held_stacks = []


def answer_stack(request):
    frames = script.get("frames")
    if frames is None:
        frames = [{"id": 100 + request["arguments"]["threadId"], "name": "main", "line": 3, "column": 1,
                   "source": {"path": os.path.join(os.getcwd(), "prog.py")}}]
    respond(request, {"stackFrames": frames, "totalFrames": len(frames)})


while True:
    request = read_message()
    if request is None:
        break
    log.write(json.dumps(request) + "\n")
    log.flush()
    if request.get("type") != "request":
        continue
    command = request.get("command")
    if command == "initialize":
        mode = script.get("initialize", "accept")
        for raw in script.get("raw", []):
            out.write(raw.encode("latin-1"))
            out.flush()
        if script.get("big_output"):
            event("output", {"category": "stdout", "output": "o" * script["big_output"]})
        if mode == "silent":
            continue
        if mode == "close":
            # The standard streams do not own their descriptors.
            out.flush()
            os.close(1)
            time.sleep(30)
            break
        if mode == "refuse":
            respond(request, success=False, message="sem suporte")
        elif mode == "refuse-string":
            reply = {"type": "response", "request_seq": request["seq"], "command": "initialize", "success": "true"}
            send(reply)
        else:
            reply = {"type": "response", "request_seq": request["seq"], "command": "initialize", "success": True,
                     "body": {"supportsConfigurationDoneRequest": True}}
            send(reply, script.get("split", 0))
        if "reverse" in script:
            send(dict(script["reverse"]))
    elif command == "launch":
        respond(request)
        event("initialized")
    elif command == "setBreakpoints":
        lines = request["arguments"]["breakpoints"]
        verified = script.get("verify", True)
        respond(request, {"breakpoints": [{"verified": verified, "line": b["line"]} for b in lines]})
    elif command in fail:
        respond(request, success=False, message="falhou " + command)
    elif command == "configurationDone":
        respond(request)
        for text in script.get("output", []):
            event("output", {"category": "stdout", "output": text})
        if "stop" in script:
            stop = {"threadId": 1, "reason": "breakpoint"}
            stop.update(script["stop"])
            event("stopped", stop)
    elif command == "threads":
        respond(request, {"threads": script.get("threads", [{"id": 1, "name": "main"}])})
    elif command == "stackTrace":
        if stepped and script.get("late_stacks"):
            held_stacks.append(request)
        else:
            answer_stack(request)
    elif command == "scopes":
        respond(request, {"scopes": script.get("scopes", [{"name": "Locals", "variablesReference": 5}])})
    elif command == "variables":
        respond(request, {"variables": variables_of(request["arguments"]["variablesReference"])})
    elif command == "next":
        stepped = True
        respond(request)
        event("continued", {"threadId": request["arguments"]["threadId"]})
        event("stopped", {"threadId": request["arguments"]["threadId"], "reason": "step"})
    elif command == "continue":
        respond(request)
        event("continued", {"threadId": request["arguments"]["threadId"]})
        for held in held_stacks:
            answer_stack(held)
        held_stacks = []
        event("exited", {"exitCode": 0})
        event("terminated")
    elif command == "disconnect":
        respond(request)
        break
    else:
        respond(request)
