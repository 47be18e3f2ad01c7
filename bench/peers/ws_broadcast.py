#!/usr/bin/env python3
"""bench/peers/ws_broadcast.py - the Python peer: a websockets broadcast server.

    python3 ws_broadcast.py PORT [CERT.pem]   (with a certificate: WebSocket over TLS)

Every message goes to every other connected client, awaiting each send, which is how the
library applies back-pressure to a fast sender.
"""
import asyncio
import ssl
import sys

import websockets

clients = set()


async def handler(ws, path=None):
    clients.add(ws)
    try:
        async for message in ws:
            for other in list(clients):
                if other is not ws:
                    try:
                        await other.send(message)
                    except websockets.ConnectionClosed:
                        pass
    except websockets.ConnectionClosed:
        pass
    finally:
        clients.discard(ws)


async def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8082
    context = None
    if len(sys.argv) > 2:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2])
    async with websockets.serve(handler, "127.0.0.1", port, ssl=context, compression=None,
                                max_size=1 << 24):
        print(f"ws_broadcast.py listening on 127.0.0.1:{port}{' (TLS)' if context else ''}",
              flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
