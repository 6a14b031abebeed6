#!/usr/bin/python3
"""A scripted stand-in for the Codex program's app server.

Run as "codex --version" it prints the scenario's version text; run as
"codex ... app-server --stdio" it reads JSON-RPC lines on stdin and answers
them as the scenario says. The scenario is the JSON text of the environment
variable FAKE_CODEX_SCENARIO:

  version        {"stdout": text, "exit": code, "sleep": seconds}
  record         file that receives every line read, as read
  environment    file that receives the environment as a JSON object
  start          actions done before the first line is read
  methods        {method: reply or [reply, ...]}: a list is used in order,
                 its last reply again once it runs out; methods not named
                 are answered with {} as result ("echo": true answers with
                 the params instead)
  notifications  {method: [actions]}: done when that notification arrives
  schema         for "app-server generate-json-schema --experimental --out
                 DIR": {"exit": code, "sleep": seconds, "text": the
                 ClientRequest.json text, "file": a file holding that text,
                 "value": its JSON value}; without
                 "text" or "value" a request schema naming every method the
                 workbench sends is written

A reply is {"result": value} or {"error": value} (no "result"/"error":
answered with only the id), plus any of "delay" (seconds before the answer),
"silent" (no answer at all), "before" and "after" (actions around the answer).

Conversation actions (the block so marked below) add to a reply:
  "generate": {...}   the result is built instead of given: a skills or hooks
                      inventory, or one page of MCP servers (see generated())
  "defer": true       the answer is held back and written right after the
                      next answer that is not held back: it arrives late

Actions, each an object with one of:
  "send": value       one JSON line
  "raw": text         this text and a line feed, unchanged
  "raw_hex": hex      these bytes (no line feed added)
  "stderr": text      one line on stderr
  "sleep": seconds
  "exit": code        ends the process at once
  "close_stdout": true
  "close_stderr": true  ends the error stream (the process goes on), so that
                      the client can tell it has read every line of it
  "wait_answer": id   reads lines (recording them) until the answer to this
                      id of a request sent to the client has arrived
  "wait_request": method
                      reads lines (recording them) until a request for this
                      method has arrived; requests read meanwhile are
                      answered afterwards, in the order read
  "repeat": {"count": n, "send": value}
                      the same JSON line n times, serialised once
"""
import json
import os
import sys
import time

scenario = json.loads(os.environ.get("FAKE_CODEX_SCENARIO") or "{}")
stdout = sys.stdout.buffer
stdin = sys.stdin.buffer
answers_seen = set()
methods_seen = set()
backlog = []
stdout_open = True


def write_line(data):
    global stdout_open
    if not stdout_open:
        return
    stdout.write(data)
    stdout.flush()


def record(line):
    path = scenario.get("record")
    if path:
        with open(path, "ab") as out:
            out.write(line + b"\n")


def read_line():
    line = stdin.readline()
    if not line:
        return None
    line = line.rstrip(b"\n")
    record(line)
    try:
        message = json.loads(line)
        if isinstance(message, dict) and "id" in message and "method" not in message:
            answers_seen.add(json.dumps(message["id"]))
        if isinstance(message, dict) and "method" in message:
            methods_seen.add(message["method"])
    except ValueError:
        pass
    return line


def next_line():
    if backlog:
        return backlog.pop(0)
    return read_line()


def run(actions):
    global stdout_open
    for action in actions or []:
        if "send" in action:
            write_line(json.dumps(action["send"], separators=(",", ":")).encode() + b"\n")
        elif "raw" in action:
            write_line(action["raw"].encode() + b"\n")
        elif "raw_hex" in action:
            write_line(bytes.fromhex(action["raw_hex"]))
        elif "stderr" in action:
            sys.stderr.write(action["stderr"] + "\n")
            sys.stderr.flush()
        elif "sleep" in action:
            time.sleep(action["sleep"])
        elif "exit" in action:
            stdout.flush()
            os._exit(action["exit"])
        elif action.get("close_stdout"):
            stdout_open = False
            stdout.close()
            os.close(1)
        elif action.get("close_stderr"):
            sys.stderr.flush()
            os.close(2)
        elif "repeat" in action:
            line = json.dumps(action["repeat"]["send"], separators=(",", ":")).encode() + b"\n"
            for _ in range(action["repeat"]["count"]):
                write_line(line)
        elif "wait_request" in action:
            while action["wait_request"] not in methods_seen:
                line = read_line()
                if line is None:
                    return
                backlog.append(line)
        elif "wait_answer" in action:
            wanted = json.dumps(action["wait_answer"])
            while wanted not in answers_seen:
                if read_line() is None:
                    return
        elif "tool_rounds" in action or "tool_burst" in action:
            if not run_tool_calls(action):
                return


# ---- agent tool calls: timed rounds and bursts ----------------------------
#   "tool_rounds": {"count": n, "send": request, "timings": file}
#       n requests one after another (ids 1..n), each sent once the answer to
#       the one before has arrived; the round-trip times in seconds go to
#       "timings", one a line
#   "tool_burst": {"count": n, "send": request, "timings": file}
#       n requests at once (ids 1..n), then waits for every answer; the whole
#       burst's time goes to "timings"
# A request's "params.arguments" may hold the text "{i}", replaced by the id.
def tool_request(template, number):
    text = json.dumps(template, separators=(",", ":")).replace("{i}", str(number))
    message = json.loads(text)
    message["id"] = number
    return json.dumps(message, separators=(",", ":")).encode() + b"\n"


def wait_for_answer(number):
    wanted = json.dumps(number)
    while wanted not in answers_seen:
        if read_line() is None:
            return False
    return True


def run_tool_calls(action):
    rounds = "tool_rounds" in action
    spec = action["tool_rounds"] if rounds else action["tool_burst"]
    timings = []
    if rounds:
        for number in range(1, spec["count"] + 1):
            line = tool_request(spec["send"], number)
            started = time.perf_counter()
            write_line(line)
            if not wait_for_answer(number):
                return False
            timings.append(time.perf_counter() - started)
    else:
        lines = [tool_request(spec["send"], number) for number in range(1, spec["count"] + 1)]
        started = time.perf_counter()
        for line in lines:
            write_line(line)
        for number in range(1, spec["count"] + 1):
            if not wait_for_answer(number):
                return False
        timings.append(time.perf_counter() - started)
    with open(spec["timings"], "w") as out:
        out.write("".join("%.9f\n" % value for value in timings))
    return True
# ---- end of agent tool calls ----------------------------------------------


def reply_for(method, counters):
    replies = scenario.get("methods", {}).get(method)
    if replies is None:
        return None
    if isinstance(replies, list):
        index = counters.get(method, 0)
        counters[method] = index + 1
        return replies[min(index, len(replies) - 1)]
    return replies


# The methods the workbench sends, each with the parameters it sends.
CLIENT_METHODS = {
    "initialize": ["clientInfo", "capabilities"],
    "account/read": ["refreshToken"],
    "account/login/start": ["type", "appBrand", "useHostedLoginSuccessPage"],
    "account/logout": [],
    "account/usage/read": [],
    "account/rateLimits/read": [],
    "model/list": ["cursor", "limit", "includeHidden"],
    "thread/start": ["cwd", "sandbox", "approvalPolicy", "approvalsReviewer", "personality", "serviceName",
                     "developerInstructions", "dynamicTools", "model", "config", "serviceTier"],
    "thread/resume": ["threadId", "cwd", "sandbox", "approvalPolicy", "approvalsReviewer", "personality",
                      "developerInstructions", "model", "config", "serviceTier"],
    "thread/fork": ["threadId", "cwd"],
    "thread/delete": ["threadId"],
    "turn/start": ["threadId", "input", "summary", "model", "effort", "serviceTier"],
    "turn/interrupt": ["threadId", "turnId"],
    "review/start": ["threadId", "target", "delivery"],
    "skills/list": ["cwds", "forceReload"],
    "hooks/list": ["cwds"],
    "mcpServerStatus/list": ["cursor", "limit"],
}


def client_request_schema():
    variants, definitions = [], {}
    for method, params in CLIENT_METHODS.items():
        properties = {"method": {"enum": [method], "type": "string"}, "id": {"type": "integer"}}
        if params:
            name = method.replace("/", "_") + "Params"
            definition = {"type": "object", "properties": {p: {} for p in params}}
            if method == "account/login/start":
                definition["properties"]["type"] = {"enum": ["apiKey", "chatgpt"], "type": "string"}
                definition = {"oneOf": [definition]}
            definitions[name] = definition
            properties["params"] = {"$ref": "#/definitions/" + name}
        else:
            properties["params"] = {"type": "null"}
        variants.append({"type": "object", "properties": properties, "required": ["id", "method"]})
    return {"oneOf": variants, "definitions": definitions}


def generate_schema(out_dir):
    schema = scenario.get("schema", {})
    time.sleep(schema.get("sleep", 0))
    if schema.get("exit", 0) != 0:
        sys.exit(schema["exit"])
    os.makedirs(out_dir, exist_ok=True)
    if "file" in schema:
        with open(schema["file"]) as source:
            text = source.read()
    elif "text" in schema:
        text = schema["text"]
    else:
        text = json.dumps(schema.get("value", client_request_schema()))
    with open(os.path.join(out_dir, "ClientRequest.json"), "w") as out:
        out.write(text)
    sys.exit(0)


# ---- conversation actions: generated inventories and late answers ----

deferred = []


def generated(spec, params):
    """The result a "generate" reply stands for.

    {"skills": [n, ...], "descriptions": [len, ...]}: one inventory entry per
        count, each with that many skills named "s<entry>-<index>"; the first
        skills get descriptions of the given lengths ("d" repeated), the rest
        none. "errors": [n, ...] gives each entry that many errors.
    {"hooks": [n, ...]}: the same for hooks keyed "h<entry>-<index>", with
        "warnings" and "errors" counts per entry.
    {"mcp": n, "first": k, "cursor": text or null}: a page of n servers named
        "m<k>" onwards, each with two tools and one resource.
    {"mcp": n, "pages": p}: the page the request's cursor asks for, of p
        pages of n servers: no cursor is the first, "p<i>" the i-th; every
        page but the last names the next one.
    """
    if "skills" in spec:
        lengths = list(spec.get("descriptions", []))
        data = []
        for entry, count in enumerate(spec["skills"]):
            skills = []
            for index in range(count):
                skill = {"name": "s%d-%d" % (entry, index), "path": "/skills/%d/%d" % (entry, index)}
                if lengths:
                    skill["description"] = "d" * lengths.pop(0)
                skills.append(skill)
            errors = spec.get("errors", [])
            data.append({"cwd": "/w", "skills": skills,
                         "errors": [{"message": "e"}] * (errors[entry] if entry < len(errors) else 0)})
        return {"data": data}
    if "hooks" in spec:
        data = []
        for entry, count in enumerate(spec["hooks"]):
            hooks = [{"key": "h%d-%d" % (entry, index), "eventName": "PreToolUse", "source": "project",
                      "enabled": True, "trustStatus": "trusted"} for index in range(count)]
            warnings = spec.get("warnings", [])
            errors = spec.get("errors", [])
            data.append({"cwd": "/w", "hooks": hooks,
                         "warnings": ["w"] * (warnings[entry] if entry < len(warnings) else 0),
                         "errors": ["e"] * (errors[entry] if entry < len(errors) else 0)})
        return {"data": data}
    if "mcp" in spec and "pages" in spec:
        cursor = params.get("cursor") if isinstance(params, dict) else None
        index = int(cursor[1:]) if isinstance(cursor, str) and cursor.startswith("p") else 0
        follow = "p%d" % (index + 1) if index + 1 < spec["pages"] else None
        spec = {"mcp": spec["mcp"], "first": index * spec["mcp"], "cursor": follow}
    if "mcp" in spec:
        first = spec.get("first", 0)
        servers = [{"name": "m%d" % (first + index), "authStatus": "oAuth",
                    "tools": {"a": {}, "b": {}}, "resources": [{}], "resourceTemplates": []}
                   for index in range(spec["mcp"])]
        return {"data": servers, "nextCursor": spec.get("cursor")}
    return {}


def answer_with(reply, answer):
    """Writes the answer, or holds it back when the reply defers it."""
    line = json.dumps(answer, separators=(",", ":")).encode() + b"\n"
    if reply.get("defer"):
        deferred.append(line)
        return
    write_line(line)
    while deferred:
        write_line(deferred.pop(0))

# ---- end of conversation actions ----


def main():
    args = sys.argv[1:]
    if "generate-json-schema" in args:
        generate_schema(args[args.index("--out") + 1])
    if "--version" in args:
        version = scenario.get("version", {"stdout": "codex-cli 0.159.2\n"})
        time.sleep(version.get("sleep", 0))
        sys.stdout.write(version.get("stdout", ""))
        sys.stdout.flush()
        sys.exit(version.get("exit", 0))
    if scenario.get("environment"):
        with open(scenario["environment"], "w") as out:
            json.dump({"argv": sys.argv[1:], "env": dict(os.environ)}, out)
    run(scenario.get("start"))
    counters = {}
    while True:
        line = next_line()
        if line is None:
            break
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if not isinstance(message, dict) or "method" not in message:
            continue
        method = message["method"]
        if "id" not in message:
            run(scenario.get("notifications", {}).get(method))
            continue
        reply = reply_for(method, counters)
        if reply is None:
            reply = {"result": message.get("params") if scenario.get("echo") else {}}
        run(reply.get("before"))
        if reply.get("silent"):
            run(reply.get("after"))
            continue
        time.sleep(reply.get("delay", 0))
        answer = {"id": message["id"]}
        if "error" in reply:
            answer["error"] = reply["error"]
        elif "generate" in reply:
            answer["result"] = generated(reply["generate"], message.get("params"))
        elif "result" in reply:
            answer["result"] = reply["result"]
        answer_with(reply, answer)
        run(reply.get("after"))


main()
