"""A scripted WebSocket server for the tests, written with python3-websockets.

Serves ws:// on one loopback port and, given a certificate, wss:// on another.
What a connection does is chosen by its path:
  /echo                  sends every message back as it came (text or binary)
  /headers               sends one text: a JSON object of the handshake's
                         request headers (lower-case names, lists of values),
                         the request target and the TLS server name (SNI)
  /binary?bytes=N        sends one binary message of N bytes 0, 1, 2, ...
  /text?bytes=N          sends one text message of N letters "a"
  /close?code=C&reason=R closes with status C and reason R
  /close                 closes with a Close frame without status
  /ping?data=D           pings with payload D, waits for the pong, and sends
                         one text: JSON {"pongs": [...]} with the payload of
                         every pong received within a short while
  /slow                  holds the opening handshake for ten seconds
  /deaf?seconds=S        stops reading the connection for S seconds (20 if
                         not given), then drops it
  /refuse                answers the upgrade with HTTP 403
Prints "ready" once both ports listen.
"""

import argparse
import asyncio
import json
import ssl
import urllib.parse

import websockets
from websockets.frames import Close, Opcode
from websockets.legacy.server import WebSocketServerProtocol

# The TLS server name each connection asked for, by its SSL object.
server_names = {}


class PeerProtocol(WebSocketServerProtocol):
    """Counts the pongs it reads, so that a doubled pong shows."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.pongs = []

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode == Opcode.PONG:
            self.pongs.append(frame.data.decode("utf-8", "replace"))
        return frame

    async def process_request(self, path, request_headers):
        route = urllib.parse.urlsplit(path).path
        if route == "/refuse":
            return (403, [("Content-Type", "text/plain")], b"refused\n")
        if route == "/slow":
            await asyncio.sleep(10)
        return None


def query_of(ws):
    return urllib.parse.parse_qs(urllib.parse.urlsplit(ws.path).query)


async def handle(ws, path=None):
    route = urllib.parse.urlsplit(ws.path).path
    query = query_of(ws)
    if route == "/echo":
        try:
            async for message in ws:
                await ws.send(message)
        except websockets.ConnectionClosed:
            # A client's Close without a status ends the iteration this way.
            pass
    elif route == "/headers":
        headers = {}
        for name, value in ws.request_headers.raw_items():
            headers.setdefault(name.lower(), []).append(value)
        ssl_object = ws.transport.get_extra_info("ssl_object")
        sni = server_names.get(id(ssl_object)) if ssl_object is not None else None
        await ws.send(json.dumps({"headers": headers, "target": ws.path, "sni": sni}))
        await ws.wait_closed()
    elif route == "/binary":
        size = int(query.get("bytes", ["3"])[0])
        await ws.send(bytes(i % 256 for i in range(size)))
        await ws.wait_closed()
    elif route == "/text":
        size = int(query.get("bytes", ["1"])[0])
        await ws.send("a" * size)
        await ws.wait_closed()
    elif route == "/close":
        if "code" in query:
            await ws.close(int(query["code"][0]), query.get("reason", [""])[0])
        else:
            await ws.write_close_frame(Close(1005, ""), data=b"")
            await ws.wait_closed()
    elif route == "/ping":
        data = query.get("data", ["ping"])[0]
        waiter = await ws.ping(data)
        await asyncio.wait_for(waiter, 5)
        # A second pong for the same ping would arrive right behind the first.
        await asyncio.sleep(0.2)
        await ws.send(json.dumps({"pongs": ws.pongs}))
        await ws.wait_closed()
    elif route == "/deaf":
        ws.transport.pause_reading()
        await asyncio.sleep(float(query.get("seconds", ["20"])[0]))
        ws.transport.abort()
    else:
        await ws.close(1008, "unknown path")


def remember_server_name(ssl_object, server_name, context):
    server_names[id(ssl_object)] = server_name


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tls-port", type=int)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    options = dict(create_protocol=PeerProtocol, max_size=None, ping_interval=None, compression=None)
    servers = [await websockets.serve(handle, "127.0.0.1", args.port, **options)]
    if args.tls_port:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        context.sni_callback = remember_server_name
        servers.append(await websockets.serve(handle, "127.0.0.1", args.tls_port, ssl=context, **options))
    print("ready", flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
