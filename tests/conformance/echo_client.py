"""An echo client: connects to a relay and sends back every message it receives, text as
text and binary as binary. With it in the room, what a second client sends to the relay
comes back to that client, so the relay can be tested like an echo server.

    /usr/bin/python3 echo_client.py ws://127.0.0.1:8081/
"""

import argparse
import asyncio

import websockets


class EchoClient:
    """One echo connection. `port` is its local port (the relay names the connection by
    it); `ended` says why the connection ended, once it has."""

    def __init__(self, ws):
        self.ws = ws
        self.port = ws.transport.get_extra_info("sockname")[1]
        self.echoed = 0
        self.ended = None
        self.task = asyncio.get_running_loop().create_task(self.echo())

    async def echo(self):
        try:
            async for message in self.ws:
                await self.ws.send(message)
                self.echoed += 1
            self.ended = f"closed {self.ws.close_code} {self.ws.close_reason!r}".rstrip()
        except websockets.ConnectionClosed as exc:
            self.ended = f"closed: {exc}"
        except asyncio.CancelledError:
            raise
        except Exception as exc:  # a broken peer must not end the run, only this client
            self.ended = f"failed: {exc!r}"

    async def stop(self):
        """Cuts the connection at once (the relay goes next anyway) and waits until the
        echo loop and the library's own tasks have seen the end, so none is left pending."""
        self.ws.transport.abort()
        tasks = [self.task, self.ws.close_connection_task]
        done, pending = await asyncio.wait(tasks, timeout=2.0)
        for task in pending:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)


async def start_echo_client(url, timeout=5.0):
    """Connects and starts echoing. No compression, no size limit, no pings of its own:
    the relay should see nothing but the echoes."""
    ws = await asyncio.wait_for(
        websockets.connect(url, compression=None, max_size=None, ping_interval=None, close_timeout=1), timeout)
    return EchoClient(ws)


async def main():
    parser = argparse.ArgumentParser(description="Echo every message received from a WebSocket server.")
    parser.add_argument("url", help="ws://host:port/path")
    args = parser.parse_args()
    client = await start_echo_client(args.url)
    print(f":: echo client on local port {client.port}", flush=True)
    await client.task
    print(f":: echo client {client.ended}; {client.echoed} messages echoed", flush=True)


if __name__ == "__main__":
    asyncio.run(main())
