#!/usr/bin/env python3
"""A small S3 server for the failures a real one will not produce on demand.

Speaks path-style S3 over HTTP/1.1 on 127.0.0.1 (ListObjectsV2, HeadBucket,
GetObject, PutObject, DeleteObject) and checks every request's SigV4
signature with its own implementation (SignatureDoesNotMatch,
InvalidAccessKeyId). Prints its port on the first line of stdout.

Buckets: every name is a bucket with an in-memory store, except
  "negado"  every request is refused with AccessDenied;
  "lento"   every request waits --slow seconds before it is answered;
  "loop"    ListObjectsV2 always says "more" with the same token.
Object keys that begin with
  "stall/"   GetObject sends its head and a few bytes, then nothing;
  "cut/"     GetObject declares the whole length, sends half and closes;
  "chunked/" GetObject is sent without Content-Length.
Control and plain HTTP (never a bucket name, it has "__"; no signature):
  POST /__fake/fail?count=N&status=S&code=C  the next N S3 requests fail so
  GET  /__fake/requests                       the S3 requests seen, as JSON
  POST /__fake/reset                          forget objects and requests
  ANY  /__fake/echo...                        the request's method, path,
                                              headers and body length, as JSON
  GET  /__fake/stall                          a head and 16 bytes, then nothing
  GET  /__fake/silent                         nothing at all
  GET  /__fake/cut                            half of the declared body
"""

import argparse
import hashlib
import hmac
import json
import socket
import sys
import threading
import time
import urllib.parse
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape

EMPTY_HASH = hashlib.sha256(b"").hexdigest()


def aws_quote(text, safe):
    return urllib.parse.quote(text, safe=safe)


class State:
    def __init__(self, access_key, secret, page_size, slow):
        self.access_key = access_key
        self.secret = secret
        self.page_size = page_size
        self.slow = slow
        self.lock = threading.Lock()
        self.objects = {}  # (bucket, key) -> (bytes, mtime)
        self.requests = []
        self.failures = []  # [(status, code)]


def canonical_query(raw_query):
    pairs = []
    for part in raw_query.split("&") if raw_query else []:
        name, _, value = part.partition("=")
        name = urllib.parse.unquote_to_bytes(name)
        value = urllib.parse.unquote_to_bytes(value)
        pairs.append((aws_quote(name, "-_.~"), aws_quote(value, "-_.~")))
    pairs.sort()
    return "&".join(f"{n}={v}" for n, v in pairs)


def fold(value):
    return " ".join(value.strip().split())


def signing_key(secret, date, region, service):
    key = ("AWS4" + secret).encode()
    for part in (date, region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return key


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "S3Fake"

    def log_message(self, *args):
        pass

    @property
    def state(self):
        return self.server.state

    # ---- replies -------------------------------------------------------------

    def reply(self, status, body=b"", headers=None, head_only=False):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head_only and body:
            self.wfile.write(body)

    def error(self, status, code, message):
        if self.command == "HEAD":
            self.reply(status, head_only=True)
            return
        body = (
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            f"<Error><Code>{code}</Code><Message>{escape(message)}</Message></Error>"
        ).encode()
        self.reply(status, body, {"Content-Type": "application/xml"})

    # ---- signature -----------------------------------------------------------

    def check_signature(self, raw_path, raw_query):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            return "AccessDenied", "missing SigV4 authorization"
        fields = {}
        for part in auth[len("AWS4-HMAC-SHA256 "):].split(","):
            name, _, value = part.strip().partition("=")
            fields[name] = value
        credential = fields.get("Credential", "").split("/")
        if len(credential) != 5 or credential[0] != self.state.access_key:
            return "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records."
        _, date, region, service, terminal = credential
        amz_date = self.headers.get("x-amz-date", "")
        payload_hash = self.headers.get("x-amz-content-sha256", "")
        if not amz_date.startswith(date) or terminal != "aws4_request" or not payload_hash:
            return "AccessDenied", "malformed credential scope"
        signed = fields.get("SignedHeaders", "").split(";")
        if "host" not in signed or "x-amz-date" not in signed:
            return "AccessDenied", "host and x-amz-date must be signed"
        lines = []
        for name in signed:
            values = self.headers.get_all(name) or []
            lines.append(f"{name}:{','.join(fold(v) for v in values)}\n")
        canonical = "\n".join(
            [self.command, raw_path, canonical_query(raw_query), "".join(lines), ";".join(signed), payload_hash]
        )
        to_sign = "\n".join(
            [
                "AWS4-HMAC-SHA256",
                amz_date,
                f"{date}/{region}/{service}/aws4_request",
                hashlib.sha256(canonical.encode()).hexdigest(),
            ]
        )
        key = signing_key(self.state.secret, date, region, service)
        expected = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected, fields.get("Signature", "")):
            return "SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided."
        return None

    # ---- dispatch ------------------------------------------------------------

    def handle_any(self):
        raw_path, _, raw_query = self.path.partition("?")
        if raw_path.startswith("/__fake/"):
            return self.control(raw_path, raw_query)
        body = b""
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            body = self.rfile.read(length)
        segments = raw_path[1:].split("/", 1)
        bucket = urllib.parse.unquote(segments[0])
        key = urllib.parse.unquote(segments[1]) if len(segments) > 1 else None
        query = dict(urllib.parse.parse_qsl(raw_query, keep_blank_values=True))
        with self.state.lock:
            self.state.requests.append(
                {
                    "method": self.command,
                    "path": raw_path,
                    "query": query,
                    "bucket": bucket,
                    "key": key,
                    "bodyLength": len(body),
                    "contentType": self.headers.get("Content-Type"),
                    "payloadHash": self.headers.get("x-amz-content-sha256"),
                }
            )
            failure = self.state.failures.pop(0) if self.state.failures else None
        if failure:
            return self.error(failure[0], failure[1], "injected failure")
        refused = self.check_signature(raw_path, raw_query)
        if refused:
            return self.error(403, *refused)
        payload_hash = self.headers.get("x-amz-content-sha256")
        if payload_hash not in ("UNSIGNED-PAYLOAD", hashlib.sha256(body).hexdigest()):
            return self.error(400, "XAmzContentSHA256Mismatch", "payload hash differs")
        if bucket == "negado":
            return self.error(403, "AccessDenied", "Access Denied")
        if bucket == "lento":
            time.sleep(self.state.slow)
        if not bucket:
            return self.error(400, "InvalidRequest", "no bucket")
        if key is None:
            if self.command == "HEAD":
                return self.reply(200, head_only=True)
            if self.command == "GET" and query.get("list-type") == "2":
                return self.list_objects(bucket, query)
            return self.error(400, "InvalidRequest", f"{self.command} on the bucket itself")
        if self.command == "PUT":
            with self.state.lock:
                self.state.objects[(bucket, key)] = (body, time.time())
            return self.reply(200, headers={"ETag": '"' + hashlib.md5(body).hexdigest() + '"'})
        if self.command == "DELETE":
            with self.state.lock:
                self.state.objects.pop((bucket, key), None)
            return self.reply(204)
        if self.command in ("GET", "HEAD"):
            return self.get_object(bucket, key)
        return self.error(405, "MethodNotAllowed", self.command)

    def get_object(self, bucket, key):
        with self.state.lock:
            found = self.state.objects.get((bucket, key))
        if found is None:
            return self.error(404, "NoSuchKey", "The specified key does not exist.")
        data = found[0]
        if key.startswith("stall/"):
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: min(len(data), 16)])
            self.wfile.flush()
            time.sleep(60)
            return
        if key.startswith("cut/"):
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if key.startswith("chunked/"):
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            step = 64 * 1024
            for at in range(0, len(data), step):
                piece = data[at : at + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.reply(200, data, {"Last-Modified": formatdate(found[1], usegmt=True)}, head_only=self.command == "HEAD")

    def list_objects(self, bucket, query):
        prefix = query.get("prefix", "")
        delimiter = query.get("delimiter", "")
        token = query.get("continuation-token")
        if bucket == "loop":
            body = (
                "<ListBucketResult><IsTruncated>true</IsTruncated>"
                "<NextContinuationToken>mesmo</NextContinuationToken>"
                "<Contents><Key>a</Key><Size>1</Size></Contents></ListBucketResult>"
            )
            return self.reply(200, body.encode(), {"Content-Type": "application/xml"})
        with self.state.lock:
            keys = sorted(k for (b, k) in self.state.objects if b == bucket and k.startswith(prefix))
            sizes = {k: len(v[0]) for (b, k), v in self.state.objects.items() if b == bucket}
            times = {k: v[1] for (b, k), v in self.state.objects.items() if b == bucket}
        rows = []  # (sort key, xml)
        seen_prefixes = set()
        for k in keys:
            rest = k[len(prefix):]
            if delimiter and delimiter in rest:
                common = prefix + rest[: rest.index(delimiter) + len(delimiter)]
                if common not in seen_prefixes:
                    seen_prefixes.add(common)
                    rows.append((common, f"<CommonPrefixes><Prefix>{escape(common)}</Prefix></CommonPrefixes>"))
                continue
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(times[k])) + ".500Z"
            rows.append(
                (k, f"<Contents><Key>{escape(k)}</Key><LastModified>{stamp}</LastModified>"
                    f"<Size>{sizes[k]}</Size></Contents>")
            )
        rows.sort()
        start = int(token) if token else 0
        page = rows[start : start + self.state.page_size]
        more = start + self.state.page_size < len(rows)
        body = "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        body += f"<Name>{escape(bucket)}</Name><Prefix>{escape(prefix)}</Prefix>"
        body += f"<IsTruncated>{'true' if more else 'false'}</IsTruncated>"
        if more:
            body += f"<NextContinuationToken>{start + self.state.page_size}</NextContinuationToken>"
        body += "".join(xml for _, xml in page) + "</ListBucketResult>"
        self.reply(200, body.encode(), {"Content-Type": "application/xml"})

    def control(self, raw_path, raw_query):
        length = int(self.headers.get("Content-Length") or 0)
        received = self.rfile.read(length) if length else b""
        if raw_path.startswith("/__fake/echo"):
            body = json.dumps(
                {
                    "method": self.command,
                    "path": raw_path,
                    "bodyLength": len(received),
                    "bodySha256": hashlib.sha256(received).hexdigest(),
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                }
            ).encode()
            return self.reply(200, body, {"Content-Type": "application/json", "X-Fake": "  eco  "},
                              head_only=self.command == "HEAD")
        if raw_path == "/__fake/stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 16)
            self.wfile.flush()
            time.sleep(60)
            return
        if raw_path == "/__fake/silent":
            time.sleep(60)
            return
        if raw_path == "/__fake/cut":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 500)
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        query = dict(urllib.parse.parse_qsl(raw_query))
        with self.state.lock:
            if raw_path == "/__fake/fail":
                for _ in range(int(query.get("count", "1"))):
                    self.state.failures.append((int(query.get("status", "503")), query.get("code", "SlowDown")))
                body = b"{}"
            elif raw_path == "/__fake/requests":
                body = json.dumps(self.state.requests).encode()
            elif raw_path == "/__fake/reset":
                self.state.objects.clear()
                self.state.requests.clear()
                self.state.failures.clear()
                body = b"{}"
            else:
                body = None
        if body is None:
            return self.reply(404)
        self.reply(200, body, {"Content-Type": "application/json"})

    do_GET = do_PUT = do_HEAD = do_DELETE = do_POST = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret", required=True)
    parser.add_argument("--page-size", type=int, default=1000)
    parser.add_argument("--slow", type=float, default=30.0)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.state = State(args.access_key, args.secret, args.page_size, args.slow)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
