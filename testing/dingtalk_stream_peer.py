"""A DingTalk Stream server on Debian's python3-websockets, a WebSocket
stack other than ours. It serves one connection over TLS: a keep-alive, then
one robot message, records the two acknowledgements, prints one JSON line
{"path": ..., "acks": [...]} and keeps the connection until its standard
input ends.

usage: dingtalk_stream_peer.py CERT KEY MESSAGE_FILE
The first line on standard output is the port it listens on.
"""
import asyncio
import json
import ssl
import sys

import websockets


async def main():
    cert, key, message_file = sys.argv[1:4]
    with open(message_file, encoding="utf-8") as f:
        robot = f.read()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    done = asyncio.get_running_loop().create_future()

    async def serve(ws, path):
        def frame(kind, topic, mid, data):
            return json.dumps({"specVersion": "1.0", "type": kind,
                               "headers": {"contentType": "application/json", "messageId": mid,
                                           "topic": topic, "time": "0"},
                               "data": data})
        acks = []
        await ws.send(frame("SYSTEM", "ping", "py-ping", json.dumps({"opaque": "py"})))
        acks.append(json.loads(await ws.recv()))
        await ws.send(frame("CALLBACK", "/v1.0/im/bot/messages/get", "py-msg", robot))
        acks.append(json.loads(await ws.recv()))
        if not done.done():
            done.set_result({"path": path, "acks": acks})
        await ws.wait_closed()

    async with websockets.serve(serve, "127.0.0.1", 0, ssl=ctx) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print(port, flush=True)
        result = await done
        print(json.dumps(result), flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


asyncio.run(main())
