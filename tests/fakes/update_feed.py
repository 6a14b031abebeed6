#!/usr/bin/python3
"""A release feed over HTTPS on loopback for the updater tests.

Serves the files of FOLDER at https://localhost:PORT/<name> with the given
certificate, and prints the port on stdout once it listens. Special paths:
  /to-http/<name>       302 to http://localhost:PORT/<name> (plain HTTP)
  /to-https/<name>      302 to https://localhost:PORT/<name>
  /truncated/<name>     declares the file's whole length, sends half, closes
Every request path is appended to FOLDER/requests.log.

    update_feed.py FOLDER CERT KEY
"""
import http.server
import os
import ssl
import sys

folder, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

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
