#!/usr/bin/env python3
"""A release server for the fleet agent's test, on 127.0.0.1 only.

serve.py DIR PORTFILE [--port N] [--die-after BYTES] [--fail-first N]
         [--stall-after BYTES]

Serves the files of DIR over HTTP/1.0 on a free port (or --port N) and
writes the port into PORTFILE once it listens. Each request's path is
appended to DIR/../requests.log. --die-after BYTES: the server kills
itself (SIGKILL) once it has sent that many bytes of a file, in the middle
of the transfer. --fail-first N: the first N requests get 503.
--stall-after BYTES: the first transfer pauses for 3 s after that many
bytes, then goes on.
Stops by itself after 120 s.
"""
import argparse
import http.server
import os
import signal
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("portfile")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--die-after", type=int, default=-1)
    ap.add_argument("--fail-first", type=int, default=0)
    ap.add_argument("--stall-after", type=int, default=-1)
    args = ap.parse_args()
    root = os.path.abspath(args.dir)
    log = os.path.join(os.path.dirname(root), "requests.log")
    state = {"requests": 0}

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            state["requests"] += 1
            with open(log, "a") as f:
                f.write(self.path + "\n")
            if state["requests"] <= args.fail_first:
                self.send_error(503)
                return
            path = os.path.join(root, os.path.basename(self.path))
            if not os.path.isfile(path):
                self.send_error(404)
                return
            with open(path, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if 0 <= args.die_after < len(data):
                self.wfile.write(data[: args.die_after])
                self.wfile.flush()
                os.kill(os.getpid(), signal.SIGKILL)
            if state["requests"] == 1 and 0 <= args.stall_after < len(data):
                self.wfile.write(data[: args.stall_after])
                self.wfile.flush()
                time.sleep(3)
                data = data[args.stall_after :]
            try:
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass

    http.server.HTTPServer.allow_reuse_address = True
    server = http.server.HTTPServer(("127.0.0.1", args.port), Handler)
    with open(args.portfile + ".new", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(args.portfile + ".new", args.portfile)
    threading.Timer(120, lambda: os._exit(0)).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
