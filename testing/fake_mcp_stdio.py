#!/usr/bin/python3
"""A scripted MCP server on standard input and output.

Usage: fake_mcp_stdio.py MODE [LOG]
Every line received is appended to LOG (when given), and the first line of
LOG is "pid PGID" of this process. Modes:
  noisy       before each answer: a blank line, a line that is no JSON and a
              progress notification
  hang        answers the handshake and the listing, never a tool call
  exit-call   exits when a tool is called
  ignore-eof  answers, then outlives the end of its input and SIGTERM
  stderr      writes 20,000 bytes of short lines to standard error first
  slow        answers the handshake after 2.5 seconds
  changing    the tool "grow" adds the tool "extra" and announces the change
Tools: "echo" (annotated read-only) and, in mode changing, "grow".
"""
import json
import os
import signal
import sys
import time

mode = sys.argv[1]
log = open(sys.argv[2], "a", buffering=1) if len(sys.argv) > 2 else None
if log:
    log.write("pid %d %d\n" % (os.getpid(), os.getpgid(0)))
if mode == "ignore-eof":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if mode == "stderr":
    for i in range(1112):
        sys.stderr.write("stderr line %05d\n" % i)
    sys.stderr.flush()

TOOLS = [{"name": "echo", "description": "Echoes", "inputSchema": {"type": "object"},
          "annotations": {"readOnlyHint": True}}]
if mode == "changing":
    TOOLS.append({"name": "grow", "description": "Adds a tool", "inputSchema": {"type": "object"}})


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


for line in sys.stdin:
    if log:
        log.write(line)
    try:
        msg = json.loads(line)
    except ValueError:
        continue
    if "id" not in msg:
        continue
    method = msg.get("method")
    if mode == "noisy":
        sys.stdout.write("\n")
        sys.stdout.write("this is not json\n")
        send({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progress": 1}})
    if method == "initialize":
        if mode == "slow":
            time.sleep(2.5)
        result = {"protocolVersion": "2025-03-26", "capabilities": {"tools": {}}}
    elif method == "tools/list":
        result = {"tools": TOOLS}
    elif method == "tools/call":
        if mode == "hang":
            continue
        if mode == "exit-call":
            sys.exit(0)
        args = msg.get("params", {}).get("arguments", {})
        if msg.get("params", {}).get("name") == "grow":
            TOOLS.append({"name": "extra", "description": "Added", "inputSchema": {"type": "object"}})
            send({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
        result = {"content": [{"type": "text", "text": "echo:" + json.dumps(args)}]}
    else:
        send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32601, "message": "no such method"}})
        continue
    send({"jsonrpc": "2.0", "id": msg["id"], "result": result})

if mode == "ignore-eof":
    while True:
        time.sleep(60)
