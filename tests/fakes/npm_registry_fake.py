#!/usr/bin/python3
"""A stand-in for the npm registry over HTTPS on loopback.

    npm_registry_fake.py ROUTES_FILE CERT_FILE KEY_FILE

Prints its port on the first line of stdout once it listens. Each request
reads ROUTES_FILE again (so a test may change it between requests): a JSON
object mapping a request path to a route, and appends the path to the
route file's ".log" companion. A path not named is answered 404.

A route is an object with the body as one of
  "file": path      the bytes of that file
  "body": text      this text (UTF-8)
and any of
  "status": code    (200)
  "location": url   sent as the Location header (for redirects)
  "fault": one of
      "declare": n        declares Content-Length n and sends nothing
      "no_length": true   sends the body without a declared length
      "cut_short": n      declares the full length, sends n bytes, closes
      "stall": seconds    sends the head and half the body, then waits
"""
import json
import os
import socketserver
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

routes_file, cert_file, key_file = sys.argv[1:4]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(routes_file + ".log", "a") as log:
            log.write(self.path + "\n")
        try:
            with open(routes_file) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(self.path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        fault = route.get("fault", {})
        self.send_response(route.get("status", 200))
        if "location" in route:
            self.send_header("Location", route["location"])
        if "declare" in fault:
            self.send_header("Content-Length", str(fault["declare"]))
            self.end_headers()
            self.wfile.flush()
            self.close_connection = True
            return
        if fault.get("no_length"):
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if "cut_short" in fault:
            self.wfile.write(body[: fault["cut_short"]])
            self.wfile.flush()
            self.close_connection = True
            return
        if "stall" in fault:
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(fault["stall"])
            self.close_connection = True
            return
        self.wfile.write(body)
        self.wfile.flush()


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    sys.stdout.write(f"{server.server_address[1]}\n")
    sys.stdout.flush()
    server.serve_forever()


main()
