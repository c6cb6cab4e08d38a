#!/usr/bin/python3
"""An MCP server that sends requests of its own while it runs a tool call,
on standard input and output or over streamable HTTP on 127.0.0.1.

Usage: fake_mcp_asking.py stdio
       fake_mcp_asking.py http PORTFILE   (writes the port once it listens)
Tools:
  ping  {"count": N, "together": bool}: sends N pings, one after another or
        all at once, then answers "N pings answered" when every answer was
        exactly an empty result for its id, else what was wrong.
  ask   sends elicitation/create, sampling/createMessage and roots/list and
        answers {"capabilities": what the client declared, "answers": the
        answers it got, as they came} as JSON text.
Request ids are numbers for pings (starting at 1, like the client's own)
and texts for the others. An answer that does not come within 30 seconds
is reported as missing.
"""
import json
import os
import queue
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOOLS = [
    {"name": "ping", "description": "Pings the client",
     "inputSchema": {"type": "object", "properties": {"count": {"type": "integer"},
                                                       "together": {"type": "boolean"}}}},
    {"name": "ask", "description": "Asks the client for input and a completion",
     "inputSchema": {"type": "object"}},
]
WAIT = 30
declared = {}


def asks():
    return [
        {"jsonrpc": "2.0", "id": "elicit-1", "method": "elicitation/create",
         "params": {"message": "Your name?", "requestedSchema": {
             "type": "object", "properties": {"name": {"type": "string"}}}}},
        {"jsonrpc": "2.0", "id": "sample-1", "method": "sampling/createMessage",
         "params": {"messages": [{"role": "user", "content": {"type": "text", "text": "hi"}}],
                    "maxTokens": 10}},
        {"jsonrpc": "2.0", "id": "roots-1", "method": "roots/list"},
    ]


def run_tool(name, args, exchange):
    """exchange(list of requests, together) -> {id: answer}"""
    if name == "ping":
        count = int(args.get("count", 1))
        pings = [{"jsonrpc": "2.0", "id": i + 1, "method": "ping"} for i in range(count)]
        answers = exchange(pings, bool(args.get("together")))
        wrong = []
        for p in pings:
            a = answers.get(p["id"])
            if a != {"jsonrpc": "2.0", "id": p["id"], "result": {}}:
                wrong.append({"id": p["id"], "answer": a})
        if wrong:
            return "wrong answers: " + json.dumps(wrong[:5])
        return "%d pings answered" % count
    if name == "ask":
        reqs = asks()
        answers = exchange(reqs, False)
        return json.dumps({"capabilities": declared.get("capabilities"),
                           "answers": [answers.get(r["id"]) for r in reqs]})
    return "no such tool"


def result_for(msg, exchange):
    method = msg.get("method")
    if method == "initialize":
        declared["capabilities"] = msg.get("params", {}).get("capabilities")
        return {"protocolVersion": "2025-03-26", "capabilities": {"tools": {}},
                "serverInfo": {"name": "asking", "version": "1"}}
    if method == "tools/list":
        return {"tools": TOOLS}
    if method == "tools/call":
        p = msg.get("params", {})
        text = run_tool(p.get("name"), p.get("arguments") or {}, exchange)
        return {"content": [{"type": "text", "text": text}]}
    return None


# --- standard input and output ---------------------------------------------


def stdio():
    def send(obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    def exchange(reqs, together):
        answers = {}
        ids = {r["id"] for r in reqs}

        def await_answers(want):
            while want - answers.keys():
                line = sys.stdin.readline()
                if not line:
                    return
                try:
                    m = json.loads(line)
                except ValueError:
                    continue
                if "method" not in m and m.get("id") in want:
                    answers[m["id"]] = m

        if together:
            for r in reqs:
                send(r)
            await_answers(ids)
        else:
            for r in reqs:
                send(r)
                await_answers({r["id"]})
        return answers

    for line in sys.stdin:
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        if "id" not in msg or "method" not in msg:
            continue
        result = result_for(msg, exchange)
        if result is None:
            send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32601, "message": "no such method"}})
        else:
            send({"jsonrpc": "2.0", "id": msg["id"], "result": result})


# --- streamable HTTP ---------------------------------------------------------

waiting = {}
waiting_mu = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.reply(405)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        try:
            msg = json.loads(body)
        except ValueError:
            self.reply(400)
            return
        if "method" not in msg:
            # An answer to one of our requests.
            with waiting_mu:
                q = waiting.get(msg.get("id"))
            if q is not None:
                q.put(msg)
            self.reply(202)
            return
        if "id" not in msg:
            self.reply(202)
            return
        if msg["method"] != "tools/call":
            result = result_for(msg, None)
            out = {"jsonrpc": "2.0", "id": msg["id"]}
            if result is None:
                out["error"] = {"code": -32601, "message": "no such method"}
            else:
                out["result"] = result
            self.reply(200, json.dumps(out).encode(),
                       [("Content-Type", "application/json"), ("Mcp-Session-Id", "asking-session")])
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

        def event(obj):
            self.wfile.write(("data: " + json.dumps(obj) + "\n\n").encode())
            self.wfile.flush()

        def exchange(reqs, together):
            answers = {}
            queues = {}
            with waiting_mu:
                for r in reqs:
                    queues[r["id"]] = waiting[r["id"]] = queue.Queue()
            try:
                def collect(r):
                    try:
                        answers[r["id"]] = queues[r["id"]].get(timeout=WAIT)
                    except queue.Empty:
                        pass
                if together:
                    for r in reqs:
                        event(r)
                    for r in reqs:
                        collect(r)
                else:
                    for r in reqs:
                        event(r)
                        collect(r)
            finally:
                with waiting_mu:
                    for r in reqs:
                        waiting.pop(r["id"], None)
            return answers

        result = result_for(msg, exchange)
        event({"jsonrpc": "2.0", "id": msg["id"], "result": result})


def http(port_file):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    if sys.argv[1] == "http":
        http(sys.argv[2])
    else:
        stdio()
