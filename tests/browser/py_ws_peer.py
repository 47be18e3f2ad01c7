"""A Python websockets client driven over stdin/stdout for the Node interop tests.

stdin lines:  "text <hex>" or "binary <hex>"  -> sent as one message
stdout lines: "open", then "text <hex>" / "binary <hex>" for every message received
"""
import asyncio
import sys

import websockets


async def main(url):
    async with websockets.connect(url, max_size=None) as ws:
        print("open", flush=True)
        loop = asyncio.get_running_loop()

        async def pump_stdin():
            while True:
                line = await loop.run_in_executor(None, sys.stdin.readline)
                if not line:
                    await ws.close()
                    return
                kind, _, data = line.strip().partition(" ")
                payload = bytes.fromhex(data)
                await ws.send(payload.decode() if kind == "text" else payload)

        sender = asyncio.create_task(pump_stdin())
        try:
            async for message in ws:
                if isinstance(message, str):
                    print("text", message.encode().hex(), flush=True)
                else:
                    print("binary", message.hex(), flush=True)
        finally:
            sender.cancel()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
