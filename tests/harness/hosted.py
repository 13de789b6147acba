"""Local stand-ins for the hosted origins, for end-to-end tests and for trying
the application by hand.

One HTTP proxy on loopback carries every request of the application (the test
build routes its network session through it). Requests for the production host,
its subdomains and other ports are served from the production folder over TLS
(or plain HTTP when the page asked for http://), the staging host from the
staging folder, and any other host from the "other" folder. The certificate is
made on the spot and trusted by the test build for these hosts only.

Besides files, every host answers:
  POST /__report      a JSON body that the test collects (see `reports`)
  GET  /__script      the script the test set for pages (see `set_script`)
  GET  /__wait?name=N blocks until the test calls `signal(N)` (30 s at most)
  GET  /__redirect?to=U answers 302 with Location U
  GET  /__stall?bytes=N answers 200 with a Content-Length of 4 N, sends N bytes
                      and then nothing until the client goes (60 s at most)
"""

from __future__ import annotations

import http.server
import json
import mimetypes
import os
import pathlib
import queue
import select
import socket
import socketserver
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse

HERE = pathlib.Path(__file__).resolve().parent


def _host_only(host: str) -> str:
    host = host.strip().lower()
    if host.startswith("["):
        return host[: host.index("]") + 1]
    return host.rsplit(":", 1)[0] if ":" in host else host


class HostedOrigins:
    """Serves folders as the production and staging hosted origins."""

    def __init__(self, production: str = "https://vantoro.app", staging: str = "https://staging.vantoro.app",
                 production_dir: pathlib.Path | None = None, staging_dir: pathlib.Path | None = None,
                 other_dir: pathlib.Path | None = None, other_hosts: tuple[str, ...] = ("other.test",)):
        self.production_host = urllib.parse.urlsplit(production).hostname
        self.staging_host = urllib.parse.urlsplit(staging).hostname
        sites = HERE / "sites"
        self.folders = {
            "production": pathlib.Path(production_dir or sites / "production"),
            "staging": pathlib.Path(staging_dir or sites / "staging"),
            "other": pathlib.Path(other_dir or sites / "other"),
        }
        self.other_hosts = other_hosts
        self.reports: "queue.Queue[dict]" = queue.Queue()
        self.requests: list[tuple[str, str]] = []  # (host, path) of every request served
        self.script = ""
        self.hold = threading.Event()  # while set, page requests of the production host wait
        self.stalled_paths: set[str] = set()  # answered as /__stall?bytes=16 is
        self.page_status: int | None = None  # when set, pages of the production host answer with it
        self._signals: dict[str, threading.Event] = {}
        self._lock = threading.Lock()
        self._dir = tempfile.TemporaryDirectory(prefix="dorvan-hosted-")
        self.cert_file, self.key_file = self._make_certificate()
        self.untrusted = False  # while set, the TLS origin shows a certificate nobody trusts
        self._untrusted_pair: tuple[str, str] | None = None
        self._servers: list[socketserver.BaseServer] = []
        self._origin_servers: list[socketserver.BaseServer] = []
        self.proxy_port = 0
        self._tls_port = 0
        self._http_port = 0

    # -- set-up ---------------------------------------------------------------
    @property
    def cert_hosts(self) -> list[str]:
        return [self.production_host, "sub." + self.production_host, self.staging_host, *self.other_hosts]

    def _make_certificate(self, name: str = "cert") -> tuple[str, str]:
        d = pathlib.Path(self._dir.name)
        cert, key = d / f"{name}.pem", d / f"{name}-key.pem"
        hosts = [self.production_host, "*." + self.production_host, self.staging_host, *self.other_hosts]
        san = ",".join("DNS:" + h for h in hosts)
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
             "/CN=" + self.production_host, "-addext", "subjectAltName=" + san,
             "-keyout", str(key), "-out", str(cert)],
            check=True, capture_output=True)
        return str(cert), str(key)

    def start(self) -> "HostedOrigins":
        self._start_origin_servers()

        class Proxy(_ProxyHandler):
            tls_port = self._tls_port
            http_port = self._http_port

        proxy = _Server(("127.0.0.1", 0), Proxy)
        threading.Thread(target=proxy.serve_forever, daemon=True).start()
        self._servers.append(proxy)
        self.proxy_port = proxy.server_address[1]
        return self

    def _start_origin_servers(self) -> None:
        origins = self

        class Handler(_PageHandler):
            hosted = origins

        tls = _Server(("127.0.0.1", self._tls_port), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if self.untrusted and self._untrusted_pair is None:
            self._untrusted_pair = self._make_certificate("untrusted")
        context.load_cert_chain(*(self._untrusted_pair if self.untrusted else (self.cert_file, self.key_file)))
        tls.socket = context.wrap_socket(tls.socket, server_side=True, do_handshake_on_connect=False)
        plain = _Server(("127.0.0.1", self._http_port), Handler)
        for server in (tls, plain):
            threading.Thread(target=server.serve_forever, daemon=True).start()
        self._origin_servers = [tls, plain]
        self._tls_port = tls.server_address[1]
        self._http_port = plain.server_address[1]

    def stop_origin(self) -> None:
        """Takes every hosted origin off the network: connections to them
        end unanswered until `start_origin`, and the open ones (kept alive by
        the client between requests) are closed, so that nothing more is
        served over them."""
        for s in self._origin_servers:
            s.shutdown()
            s.server_close()
            s.close_open_connections()
        self._origin_servers = []

    def serve_untrusted_certificate(self, untrusted: bool = True) -> None:
        """Serves the origins anew with a certificate that the test build does
        not trust (or with the trusted one again); open connections close."""
        self.stop_origin()
        self.untrusted = untrusted
        self.start_origin()

    def start_origin(self) -> None:
        """Serves the origins again, on the ports they had."""
        if not self._origin_servers:
            self._start_origin_servers()

    def stop(self) -> None:
        self.stop_origin()
        for s in self._servers:
            s.shutdown()
            s.server_close()
        self._servers.clear()
        self.hold.clear()
        with self._lock:
            for e in self._signals.values():
                e.set()
        self._dir.cleanup()

    def __enter__(self) -> "HostedOrigins":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def app_environment(self) -> dict[str, str]:
        """What the test build needs to reach these origins."""
        return {
            "DORVAN_TEST_PROXY": f"http://127.0.0.1:{self.proxy_port}",
            "DORVAN_TEST_CERT": self.cert_file,
            "DORVAN_TEST_CERT_HOSTS": ",".join(self.cert_hosts),
        }

    # -- test controls --------------------------------------------------------
    def set_script(self, script: str) -> None:
        self.script = script

    def signal(self, name: str) -> None:
        self._event(name).set()

    def _event(self, name: str) -> threading.Event:
        with self._lock:
            return self._signals.setdefault(name, threading.Event())

    def next_report(self, timeout: float = 30.0) -> dict:
        return self.reports.get(timeout=timeout)

    def folder_for(self, host: str) -> pathlib.Path:
        host = _host_only(host)
        if host == self.staging_host:
            return self.folders["staging"]
        if host == self.production_host or host.endswith("." + self.production_host):
            return self.folders["production"]
        return self.folders["other"]


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._open: set = set()
        self._open_lock = threading.Lock()

    def process_request(self, request, client_address) -> None:
        with self._open_lock:
            self._open.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request) -> None:
        with self._open_lock:
            self._open.discard(request)
        super().shutdown_request(request)

    def close_open_connections(self) -> None:
        with self._open_lock:
            open_now = list(self._open)
        for request in open_now:
            try:
                request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def handle_error(self, request, client_address) -> None:
        # The webview drops connections whenever it navigates away; that is
        # no error of the test.
        pass


class _PageHandler(http.server.BaseHTTPRequestHandler):
    hosted: HostedOrigins
    protocol_version = "HTTP/1.1"

    def log_message(self, *args) -> None:  # quiet
        pass

    def setup(self) -> None:
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            try:
                self.connection.do_handshake()
            except (ssl.SSLError, OSError):
                self.close_connection = True

    def _send(self, status: int, body: bytes, content_type: str = "text/plain") -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        path = urllib.parse.urlsplit(self.path).path
        if path == "/__report":
            try:
                data = json.loads(body or b"null")
            except ValueError:
                data = {"unparsed": body.decode("utf-8", "replace")}
            self.hosted.reports.put({"host": self.headers.get("Host", ""), "report": data})
            self._send(204, b"")
            return
        self._send(404, b"not found")

    def do_GET(self) -> None:
        parts = urllib.parse.urlsplit(self.path)
        host = self.headers.get("Host", "")
        self.hosted.requests.append((host, parts.path))
        if parts.path == "/__script":
            self._send(200, self.hosted.script.encode(), "text/javascript")
            return
        if parts.path == "/__redirect":
            to = urllib.parse.parse_qs(parts.query).get("to", [""])[0]
            self.send_response(302)
            self.send_header("Location", to)
            self.send_header("Content-Length", "0")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            return
        if parts.path == "/__stall" or parts.path in self.hosted.stalled_paths:
            default = "1024" if parts.path == "/__stall" else "16"
            n = int(urllib.parse.parse_qs(parts.query).get("bytes", [default])[0])
            self.send_response(200)
            self.send_header("Content-Type", "application/gzip")
            self.send_header("Content-Length", str(4 * n))
            self.end_headers()
            self.wfile.write(b"\0" * n)
            self.wfile.flush()
            select.select([self.connection], [], [], 60)
            self.close_connection = True
            return
        if parts.path == "/__wait":
            name = urllib.parse.parse_qs(parts.query).get("name", [""])[0]
            ok = self.hosted._event(name).wait(30)
            self._send(200 if ok else 408, b"ok" if ok else b"timeout")
            return
        if _host_only(host) == self.hosted.production_host:
            while self.hosted.hold.is_set():
                time.sleep(0.05)
            if self.hosted.page_status is not None:
                self._send(self.hosted.page_status, b"<!doctype html><title>down</title>", "text/html")
                return
        folder = self.hosted.folder_for(host)
        rel = urllib.parse.unquote(parts.path).lstrip("/") or "index.html"
        target = (folder / rel).resolve()
        if folder.resolve() not in target.parents and target != folder.resolve():
            self._send(404, b"not found")
            return
        if target.is_dir():
            target = target / "index.html"
        if not target.is_file():
            # Every unknown path of a site is its page, as a single-page app would have it.
            target = folder / "index.html"
        ctype = mimetypes.guess_type(str(target))[0] or "application/octet-stream"
        self._send(200, target.read_bytes(), ctype)


class _ProxyHandler(http.server.BaseHTTPRequestHandler):
    """CONNECT tunnels go to the TLS server; absolute-URI requests to the
    plain one. Nothing leaves the machine."""

    tls_port: int
    http_port: int
    protocol_version = "HTTP/1.1"

    def log_message(self, *args) -> None:
        pass

    def do_CONNECT(self) -> None:
        self._tunnel(self.tls_port, connect=True)

    def _plain(self) -> None:
        self._tunnel(self.http_port, connect=False)

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = do_OPTIONS = _plain

    def _tunnel(self, port: int, connect: bool) -> None:
        try:
            upstream = socket.create_connection(("127.0.0.1", port))
        except OSError:
            # The origin is down: the connection ends unanswered, as a
            # refused one would (a 502 here would read as a server error).
            self.close_connection = True
            return
        if connect:
            self.send_response(200, "Connection Established")
            self.end_headers()
        else:
            # Forward this request as it came, with its path made relative.
            target = urllib.parse.urlsplit(self.path)
            path = target.path or "/"
            if target.query:
                path += "?" + target.query
            head = f"{self.command} {path} {self.request_version}\r\n"
            for k, v in self.headers.items():
                if k.lower() != "proxy-connection":
                    head += f"{k}: {v}\r\n"
            # The body may already sit in this handler's read buffer.
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            upstream.sendall((head + "\r\n").encode("latin-1") + body)
        client = self.connection
        sockets = [client, upstream]
        try:
            while True:
                readable, _, _ = select.select(sockets, [], [], 60)
                if not readable:
                    break
                done = False
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        done = True
                        break
                    (upstream if s is client else client).sendall(data)
                if done:
                    break
        except OSError:
            pass
        finally:
            upstream.close()
            self.close_connection = True


if __name__ == "__main__":
    import argparse

    ap = argparse.ArgumentParser(description="Serve local folders as the hosted origins and start the test build.")
    ap.add_argument("--app", required=True, help="the application built with DORVAN_TEST_HOOKS=ON")
    ap.add_argument("--production", type=pathlib.Path, help="folder served as the production origin")
    ap.add_argument("--staging", type=pathlib.Path, help="folder served as the staging origin")
    args = ap.parse_args()
    with HostedOrigins(production_dir=args.production, staging_dir=args.staging) as origins:
        env = dict(os.environ, **origins.app_environment())
        print(f"proxy on 127.0.0.1:{origins.proxy_port}; starting {args.app}")
        subprocess.run([args.app], env=env)
