#!/usr/bin/python3
# A WebSocket client for the control interface tests: connects to the URL,
# prints the first COUNT text messages one per line (or "STATUS <code>" when
# the handshake is refused), then leaves.
import asyncio
import json
import sys

import websockets


async def main(url, count, headers, timeout):
    try:
        # Only the messages matter here, so the close handshake is kept short.
        async with websockets.connect(url, extra_headers=headers, open_timeout=timeout, close_timeout=0.2,
                                      max_size=None) as ws:
            for _ in range(count):
                msg = await asyncio.wait_for(ws.recv(), timeout)
                sys.stdout.write(msg if msg.endswith("\n") else msg + "\n")
                sys.stdout.flush()
    except websockets.exceptions.InvalidStatusCode as e:
        print("STATUS %d" % e.status_code)
    except asyncio.TimeoutError:
        print("TIMEOUT")
    except websockets.exceptions.ConnectionClosed:
        print("CLOSED")


if __name__ == "__main__":
    url = sys.argv[1]
    count = int(sys.argv[2])
    headers = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
    timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
    asyncio.run(main(url, count, headers, timeout))
