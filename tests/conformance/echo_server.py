"""A plain WebSocket echo server (python websockets): the reference peer that proves the
conformance runner's expectations. It prints ":: echo server listening on PORT" once it
accepts connections, then serves until it is stopped.

    /usr/bin/python3 echo_server.py --port 9001
"""

import argparse
import asyncio
import signal

import websockets


async def echo(ws, *_):
    try:
        async for message in ws:
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass  # cases end connections in every way on purpose


async def main():
    parser = argparse.ArgumentParser(description="WebSocket echo server on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0: any free port)")
    args = parser.parse_args()
    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    # No compression (the runner offers none), no message size limit (section 9 sends 1 MiB
    # and more), no pings of its own (they would show up among the runner's events).
    async with websockets.serve(echo, "127.0.0.1", args.port, compression=None, max_size=None,
                                ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f":: echo server listening on {port}", flush=True)
        await stop


if __name__ == "__main__":
    asyncio.run(main())
