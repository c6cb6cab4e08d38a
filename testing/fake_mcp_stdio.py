#!/usr/bin/python3
"""A scripted MCP server on standard input and output.

Usage: fake_mcp_stdio.py MODE [LOG]   (or LOG in the environment as FAKE_MCP_LOG)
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
  names       tools whose names model services refuse: dotted, 200 characters
              long, with blanks and non-ASCII letters, and before "echo.say"
              the name that server "srv" maps it to; a call answers the name
              it reached
  many        10,000 tools, every second one with dots in its name
  big         the tool "big" (read-only) answers {"bytes": N} with N bytes of
              text, a different text each call
  pair        holds each tool call until another one arrives and answers the
              two together: calls made one after the other never end
Tools: "echo" (annotated read-only) and, in mode changing, "grow".
"""
import json
import os
import signal
import sys
import time

mode = sys.argv[1]
log_path = sys.argv[2] if len(sys.argv) > 2 else os.environ.get("FAKE_MCP_LOG")
log = open(log_path, "a", buffering=1) if log_path else None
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
if mode == "names":
    for name in ["echo_say_87da6830", "echo.say", "echo_say", "a" * 200, "a" * 199 + "b", "天气 查询"]:
        TOOLS.append({"name": name, "description": "Named " + name, "inputSchema": {"type": "object"}})
if mode == "big":
    TOOLS.append({"name": "big", "description": "Answers many bytes",
                  "inputSchema": {"type": "object", "properties": {"bytes": {"type": "integer"}}},
                  "annotations": {"readOnlyHint": True}})
big_calls = 0
held = []
if mode == "many":
    TOOLS = []
    for i in range(10000):
        name = ("lookup.record.%d" if i % 2 else "lookup_record_%d") % i
        TOOLS.append({"name": name, "description": "Looks up a record by its key and answers its fields.",
                      "inputSchema": {"type": "object", "properties": {"key": {"type": "string"}},
                                      "required": ["key"]},
                      "annotations": {"readOnlyHint": True}})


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
        text = "echo:" + json.dumps(args)
        if msg.get("params", {}).get("name") == "big":
            big_calls += 1
            head = "call %d:" % big_calls
            text = head + "x" * max(0, int(args.get("bytes", 0)) - len(head))
        if mode in ("names", "many"):
            text = "called " + msg["params"]["name"] + ": " + json.dumps(args)
        result = {"content": [{"type": "text", "text": text}]}
        if mode == "pair":
            held.append((msg["id"], result))
            if len(held) == 2:
                for answer_id, answer in held:
                    send({"jsonrpc": "2.0", "id": answer_id, "result": answer})
                held = []
            continue
    else:
        send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32601, "message": "no such method"}})
        continue
    send({"jsonrpc": "2.0", "id": msg["id"], "result": result})

if mode == "ignore-eof":
    while True:
        time.sleep(60)
