#!/usr/bin/python3
"""A loopback HTTPS stand-in for the bug-report form service.

    report_form_stub.py CERT KEY RECORD_DIR

Prints two ports on the first line of stdout: the service's, and one whose
connections never get a TLS handshake; then serves until killed. Each
POST is recorded in RECORD_DIR as <n>.json: the path, the headers and the
body in Base64. The path chooses the answer:

    /json-true /json-TRUE /json-string-yes /json-false /activation
    /unconfirmed /array /html-thanks /html-thanks-only /html-activation
    /status-500 /garbage /invalid-utf8 /stall-response (never answered)
"""
import base64
import json
import os
import socket
import ssl
import sys
import threading
import time

cert, key, record_dir = sys.argv[1:4]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
counter = [0]
lock = threading.Lock()

ANSWERS = {
    "/json-true": (200, "application/json", b'{"success": true}'),
    "/json-TRUE": (200, "application/json", b'{"success": "TRUE", "message": "ok"}'),
    "/json-string-yes": (200, "application/json", b'{"success": "yes"}'),
    "/json-false": (200, "application/json", b'{"success": false, "message": "nope"}'),
    "/activation": (200, "application/json",
                    b'{"success": "false", "message": "This form needs Activation. We sent you an email"}'),
    "/unconfirmed": (200, "application/json", b'{"success": "false", "message": "rate limited"}'),
    "/array": (200, "application/json", b'[true]'),
    "/html-thanks": (200, "text/html",
                     b"<html><h1>Thanks!</h1><p>The form was submitted successfully.</p></html>"),
    "/html-thanks-only": (200, "text/html", b"<html><h1>Thanks!</h1></html>"),
    "/html-activation": (200, "text/html", b"<html>Please confirm the ACTIVATION of this form</html>"),
    "/status-500": (500, "application/json", b'{"success": true}'),
    "/garbage": (200, "text/plain", b"\x00\x01 not a page"),
    "/invalid-utf8": (200, "text/html",
                      b"<h1>Thanks!</h1>\xff\xfe The form was submitted successfully."),
}


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    body = bytearray(rest)
    lines = head.decode("latin-1").split("\r\n")
    method, path, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return method, path, headers, body


def serve(raw):
    try:
        raw.settimeout(60)
        conn = context.wrap_socket(raw, server_side=True)
        request = read_request(conn)
        if request is None:
            return
        method, path, headers, body = request
        with lock:
            counter[0] += 1
            n = counter[0]
        with open(os.path.join(record_dir, "%d.json" % n), "w") as out:
            json.dump({"method": method, "path": path, "headers": headers,
                       "body": base64.b64encode(bytes(body)).decode()}, out)
        if path == "/stall-response":
            time.sleep(120)
            return
        status, content_type, payload = ANSWERS.get(path, (404, "text/plain", b"unknown"))
        conn.sendall(b"HTTP/1.1 %d X\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                     % (status, content_type.encode(), len(payload)) + payload)
        conn.close()
    except Exception:
        pass


def stall(raw):
    time.sleep(120)


def listen(handler):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)

    def loop():
        while True:
            raw, _ = server.accept()
            threading.Thread(target=handler, args=(raw,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return server.getsockname()[1]


port = listen(serve)
stall_port = listen(stall)
print("%d %d" % (port, stall_port), flush=True)
threading.Event().wait()
