"""A local stand-in for the error-reporting service, on loopback only: records
every envelope that the application posts and answers 200."""

from __future__ import annotations

import http.server
import json
import queue
import socket
import socketserver
import threading
import time


def parse_envelope(data: bytes) -> tuple[dict, list[tuple[dict, bytes]]]:
    """The envelope's header and its (item header, payload) pairs."""
    first, _, rest = data.partition(b"\n")
    header = json.loads(first)
    items = []
    while rest:
        line, _, rest = rest.partition(b"\n")
        if not line:
            continue
        item = json.loads(line)
        if item.get("length") is not None:
            payload, rest = rest[: item["length"]], rest[item["length"]:]
            rest = rest[1:] if rest.startswith(b"\n") else rest
        else:
            payload, _, rest = rest.partition(b"\n")
        items.append((item, payload))
    return header, items


def free_port() -> int:
    """A loopback port with nothing listening on it (at the moment of asking)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Received:
    def __init__(self, path: str, headers: dict[str, str], body: bytes):
        self.path = path
        self.headers = headers
        self.body = body
        self.header, self.items = parse_envelope(body)

    def item(self, item_type: str) -> tuple[dict, bytes] | None:
        return next((i for i in self.items if i[0].get("type") == item_type), None)

    def event(self) -> dict | None:
        found = self.item("event")
        return json.loads(found[1]) if found else None


class ReportingService:
    """Serves POST /api/<project>/envelope/ on 127.0.0.1."""

    def __init__(self, port: int = 0, key: str = "e2ekey", project: str = "42", delay: float = 0.0,
                 silent: bool = False):
        """`delay`: seconds each answer takes, for a service slower than its
        clients. `silent`: takes each request and answers none until
        `answer_again` (requests that arrive meanwhile are counted in
        `held`, not recorded)."""
        self.key = key
        self.project = project
        self.received: "queue.Queue[Received]" = queue.Queue()
        self.count = 0
        self.held = 0
        self._speak = threading.Event()
        if not silent:
            self._speak.set()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # The head and the body of an answer are written apart: on a
            # kept-alive connection Nagle's algorithm would hold the body back
            # until the client's delayed acknowledgement, 40 ms a request.
            disable_nagle_algorithm = True

            def log_message(self, *args) -> None:
                pass

            def do_POST(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                if not service._speak.is_set():
                    service.held += 1
                    del body
                    service._speak.wait()
                    self.close_connection = True
                    return
                if delay:
                    time.sleep(delay)
                service.count += 1
                service.received.put(Received(self.path, {k: v for k, v in self.headers.items()}, body))
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self._server = Server(("127.0.0.1", port), Handler)
        self.port = self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    @property
    def dsn(self) -> str:
        return f"http://{self.key}@127.0.0.1:{self.port}/{self.project}"

    def answer_again(self) -> None:
        """Ends the silence: requests held so far lose their connection
        unanswered, later ones are answered."""
        self._speak.set()

    def next(self, timeout: float = 30.0) -> Received:
        return self.received.get(timeout=timeout)

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()
