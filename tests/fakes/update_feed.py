#!/usr/bin/python3
"""A release feed over HTTPS on loopback for the updater tests.

Serves the files of FOLDER at https://localhost:PORT/<name> with the given
certificate, and prints the port on stdout once it listens. Special paths:
  /to-http/<name>       302 to http://localhost:PORT/<name> (plain HTTP)
  /to-https/<name>      302 to https://localhost:PORT/<name>
  /truncated/<name>     declares the file's whole length, sends half, closes
  /chunked/<count>      <count> bytes in chunks of 1 MiB, with no length
Every request path is appended to FOLDER/requests.log.

    update_feed.py FOLDER CERT KEY
"""
import http.server
import os
import ssl
import sys

folder, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]


class Handler(http.server.BaseHTTPRequestHandler):
    # Chunked answers need HTTP/1.1; every other answer declares its length.
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_chunked(self, count):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        piece = b"u" * (1024 * 1024)
        try:
            while count > 0:
                chunk = piece[: min(count, len(piece))]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                count -= len(chunk)
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        self.close_connection = True

    def do_GET(self):
        with open(os.path.join(folder, "requests.log"), "a", encoding="utf-8") as log:
            log.write(self.path + "\n")
        port = self.server.server_address[1]
        for prefix, scheme in (("/to-http/", "http"), ("/to-https/", "https")):
            if self.path.startswith(prefix):
                self.send_response(302)
                self.send_header("Location", "%s://localhost:%d/%s" % (scheme, port, self.path[len(prefix):]))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        if self.path.startswith("/chunked/"):
            self.send_chunked(int(self.path[len("/chunked/"):]))
            return
        truncated = self.path.startswith("/truncated/")
        name = self.path[len("/truncated/"):] if truncated else self.path[1:]
        path = os.path.join(folder, os.path.basename(name))
        if not name or "/" in name or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as handle:
            body = handle.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[: len(body) // 2] if truncated else body)
        if truncated:
            self.wfile.flush()
            self.close_connection = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
