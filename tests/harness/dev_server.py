"""A development server for the dev build: the loader's files served over
plain HTTP on loopback, as a front-end tool would serve them while it is being
worked on. The loader's script is served at the name its page loads, with the
production origin filled in as the build fills it in."""

from __future__ import annotations

import http.server
import pathlib
import threading
import urllib.parse

ROOT = pathlib.Path(__file__).resolve().parents[2]
LOADER = ROOT / "loader"
SCRIPT_NAME = "/assets/index-BUQYvphH.js"


class DevServer:
    """Serves the loader on 127.0.0.1:`port` (the dev build's fixed
    development URL names port 5173). `requests` lists the paths asked for."""

    def __init__(self, port: int = 5173, production_origin: str = "https://vantoro.app"):
        script = (LOADER / "main.js").read_text().replace("__DORVAN_PRODUCTION_ORIGIN__", production_origin)
        self.files = {
            "/": ((LOADER / "index.html").read_bytes(), "text/html; charset=utf-8"),
            "/index.html": ((LOADER / "index.html").read_bytes(), "text/html; charset=utf-8"),
            SCRIPT_NAME: (script.encode(), "text/javascript"),
        }
        self.requests: list[str] = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args) -> None:
                pass

            def do_GET(self) -> None:
                path = urllib.parse.urlsplit(self.path).path
                server.requests.append(path)
                body, ctype = server.files.get(path, (b"not found", "text/plain"))
                self.send_response(200 if path in server.files else 404)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

        # Bound to loopback only; a port in use fails here, loudly.
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self._httpd.daemon_threads = True

    def start(self) -> "DevServer":
        threading.Thread(target=self._httpd.serve_forever, daemon=True).start()
        return self

    def stop(self) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()
