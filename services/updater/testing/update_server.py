#!/usr/bin/env python3
"""HTTPS stand-in for the update service, for the updater's tests.

Serves the routes of a JSON file (read again on every request, so a test may
change them): {"/path": {"status": 200, "body": "text" | "body_file": "path",
"headers": {"Name": "value"}, "no_length": false, "stall_after": n}}. With
"no_length" the body is sent without Content-Length (the connection's end
closes it); with "stall_after" only the first n bytes of the body are sent,
and then nothing for 60 s. Each request
is appended to the log file as one JSON line {"path", "headers"}. Prints the
port on standard output once it listens.
"""
import argparse
import http.server
import json
import ssl
import sys
import threading
import time


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--routes", required=True)
    p.add_argument("--log", required=True)
    args = p.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def do_GET(self):
            with lock, open(args.log, "a") as log:
                log.write(json.dumps({"path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}) + "\n")
            with open(args.routes) as f:
                routes = json.load(f)
            route = routes.get(self.path, {"status": 404, "body": "not found"})
            if "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    body = f.read()
            else:
                body = route.get("body", "").encode()
            self.send_response(route.get("status", 200))
            for name, value in route.get("headers", {}).items():
                self.send_header(name, value)
            if route.get("no_length"):
                self.send_header("Connection", "close")
                self.close_connection = True
            elif "Content-Length" not in route.get("headers", {}):
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            view = memoryview(body)
            if "stall_after" in route:
                self.wfile.write(view[:route["stall_after"]])
                self.wfile.flush()
                time.sleep(60)
                self.close_connection = True
                return
            for at in range(0, len(body), 1 << 20):
                self.wfile.write(view[at:at + (1 << 20)])

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
