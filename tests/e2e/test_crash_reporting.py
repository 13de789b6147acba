"""Native crash capture with the real application: the crash-reporter process
it starts, a crash written as a minidump that an independent stack walker
reads, its report to a local stand-in for the error-reporting service (also
when the service is down at the time of the crash), the reporter role on its
own, and start-up without a reporter. A second independent reader, the lldb
debugger, loads the dumps of the tests that look for secrets in them and of
stack overflows."""

import ctypes
import datetime
import gzip
import http.server
import json
import os
import pathlib
import re
import signal
import socket
import struct
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "harness"))

from app import App, Display, HostTestCase, Profile  # noqa: E402
from release_archive import ReleaseArchive  # noqa: E402

TOOLS = pathlib.Path(__file__).resolve().parents[1] / "node_modules" / "minidump" / "bin" / "linux-x64"
UUID4 = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
PR_SET_CHILD_SUBREAPER = 36


def become_subreaper() -> None:
    """Orphaned descendants (the reporter, once its application is gone)
    come to this process, so their exit status can be read."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def children(pid: int) -> list[int]:
    try:
        text = pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text()
    except OSError:
        return []
    return [int(p) for p in text.split()]


def cmdline(pid: int) -> list[str]:
    return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().rstrip(b"\0").decode().split("\0")


def reporters_of(app: App) -> list[int]:
    """The application's children that run its own executable."""
    exe = os.path.realpath(app.proc.args[0])
    found = []
    for pid in children(app.proc.pid):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == exe:
                found.append(pid)
        except OSError:
            pass
    return found


# What a process maps only once it sends: the HTTP module, libcurl and the
# libraries they bring.
HTTP_LIBRARIES = ("libdorvan-builder-http", "libcurl", "libssl", "libcrypto", "libgnutls", "libnghttp2", "libssh2",
                  "libldap", "libgssapi", "libkrb5", "libp11-kit", "librtmp", "libsasl2")


def mapped_files(pid: int) -> set[str]:
    """The names of the files the process `pid` maps."""
    mapped = set()
    for line in pathlib.Path(f"/proc/{pid}/maps").read_text().splitlines():
        fields = line.split(maxsplit=5)
        if len(fields) == 6 and fields[5].startswith("/"):
            mapped.add(pathlib.Path(fields[5]).name)
    return mapped


def wait_status(pid: int, timeout: float) -> int | None:
    """The exit status of a child or adopted orphan; None after `timeout`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    return None


class RecordingService:
    """A stand-in for the error-reporting service on loopback: keeps the
    envelopes posted to any project's envelope endpoint."""

    def __init__(self, port: int = 0):
        outer = self
        self.envelopes: list[list[tuple[dict, bytes]]] = []
        # Seconds each answer takes; an envelope counts as arrived before it.
        self.delay = 0.0
        self._cond = threading.Condition()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if self.headers.get("Content-Encoding") == "gzip":
                    body = gzip.decompress(body)
                ok = re.fullmatch(r"/api/\d+/envelope/", self.path) is not None
                if ok:
                    with outer._cond:
                        outer.envelopes.append(parse_envelope(body))
                        outer._cond.notify_all()
                time.sleep(outer.delay)
                try:
                    self.send_response(200 if ok else 404)
                    self.send_header("Content-Length", "2")
                    self.end_headers()
                    self.wfile.write(b"{}")
                except OSError:
                    pass  # the client gave up waiting

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def dsn(self) -> str:
        return f"http://publickey@127.0.0.1:{self.port}/42"

    def events(self, timeout: float = 30.0, count: int = 1) -> list[list[tuple[dict, bytes]]]:
        """The envelopes that hold an event, once there are `count` of them."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [e for e in self.envelopes if any(h.get("type") == "event" for h, _ in e)]
                left = deadline - time.monotonic()
                if len(found) >= count or left <= 0:
                    return found
                self._cond.wait(left)

    def event_ids(self) -> list[str]:
        """The event id of each envelope that arrived with an event, in order."""
        with self._cond:
            return [json.loads(p)["event_id"] for e in self.envelopes for h, p in e if h.get("type") == "event"]

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()


def parse_envelope(body: bytes) -> list[tuple[dict, bytes]]:
    """The items of an envelope: (item header, payload)."""
    pos = body.index(b"\n") + 1
    items = []
    while pos < len(body):
        end = body.find(b"\n", pos)
        end = len(body) if end < 0 else end
        line = body[pos:end]
        pos = end + 1
        if not line.strip():
            continue
        header = json.loads(line)
        if "length" in header:
            payload = body[pos:pos + header["length"]]
            pos += header["length"] + 1
        else:
            end = body.find(b"\n", pos)
            end = len(body) if end < 0 else end
            payload = body[pos:end]
            pos = end + 1
        items.append((header, payload))
    return items


def lldb_read(dump: pathlib.Path, debug_files: pathlib.Path | None = None) -> str:
    """What lldb makes of a dump: its threads, and the backtrace of the
    thread it stopped at (the crashing one). The modules are found at the
    paths the dump names, this machine's; their debug files, when they are
    stripped, in `debug_files` (a folder holding .build-id/)."""
    settings = ["-o", f"settings set target.debug-file-search-paths '{debug_files}'"] if debug_files else []
    run = subprocess.run(
        ["lldb", "--batch", "--no-lldbinit", *settings, "-o", f"target create --core '{dump}'", "-o", "thread list",
         "-o", "bt 40"], capture_output=True, text=True, timeout=300)
    return run.stdout + run.stderr


def memory_ranges(dump: bytes) -> list[tuple[int, int]]:
    """(start, size) of each range in the dump's memory list."""
    count, directory = struct.unpack_from("<II", dump, 8)
    for i in range(count):
        kind, _, rva = struct.unpack_from("<III", dump, directory + i * 12)
        if kind == 5:
            (n,) = struct.unpack_from("<I", dump, rva)
            return [struct.unpack_from("<QI", dump, rva + 4 + j * 16) for j in range(n)]
    return []


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_group(app: App) -> None:
    """Ends what an application left behind when it ended on its own (its
    WebKit helpers, which keep their X connections), and reaps the orphans
    that came to this process."""
    try:
        os.killpg(app.proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            if os.waitpid(-1, os.WNOHANG) == (0, 0):
                time.sleep(0.05)
        except ChildProcessError:
            return


class CrashReportingTest(HostTestCase):
    tools = ("xdotool", "lldb")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        become_subreaper()

    def start(self, **kwargs) -> App:
        app = App(self.display, self.profile, **kwargs)
        self.addCleanup(end_group, app)
        self.addCleanup(app.stop)
        return app

    def wait_reporter(self, app: App) -> int:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            found = reporters_of(app)
            if found:
                return found[0]
            time.sleep(0.05)
        self.fail("the application started no crash reporter")

    def test_reporter_is_started_with_one_argument_and_ends_with_the_application(self):
        app = self.start()
        app.window()
        reporter = self.wait_reporter(app)
        args = cmdline(reporter)
        self.assertEqual(len(args), 2, args)
        self.assertRegex(args[1], r"^--crash-reporter-server=/tmp/temp-socket-" + UUID4 + "$")
        # The socket is gone once the application is connected.
        self.assertFalse(os.path.exists(args[1].split("=", 1)[1]))
        # The reporter has no window of its own: only the application's.
        self.assertEqual(len(self.display.run("xdotool", "search", "--name", "^Vantoro$", check=False).split()), 1)
        # The application alone ends (stop() would signal the whole group).
        os.kill(app.proc.pid, signal.SIGTERM)
        app.wait_exit(30)
        self.assertEqual(wait_status(reporter, 20), 0)

    def test_reporter_loads_nothing_of_the_toolkit_or_the_webview(self):
        app = self.start()
        app.window()  # shown after the reporter has connected: it serves now
        reporter = self.wait_reporter(app)
        mapped = mapped_files(reporter)
        self.assertIn("libdorvan-builder-reporter.so", mapped)
        self.assertNotIn("libdorvan-builder.so", mapped)
        for prefix in ("libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libsoup", "libwayland", "libX11",
                       "libEGL", "libepoxy", "libcairo", "libpango"):
            self.assertEqual([name for name in mapped if name.startswith(prefix)], [], prefix)
        # Nothing sent yet (a fresh profile has no waiting reports): neither
        # the HTTP module nor libcurl and the TLS libraries are loaded.
        for prefix in HTTP_LIBRARIES:
            self.assertEqual([name for name in mapped if name.startswith(prefix)], [], prefix)
        # Nor in the application, which has sent nothing either.
        app_mapped = mapped_files(app.proc.pid)
        self.assertIn("libdorvan-builder.so", app_mapped)
        for prefix in ("libdorvan-builder-http", "libcurl"):
            self.assertEqual([name for name in app_mapped if name.startswith(prefix)], [], prefix)

    def test_crash_is_written_as_a_minidump_that_a_stack_walker_reads(self):
        # An X server of its own: what the crashed application leaves behind
        # stays out of the other tests' window searches.
        display = Display()
        self.addCleanup(display.stop)
        trigger = self.profile.home / "crash-now"
        app = App(display, self.profile, extra_env={"DORVAN_TEST_CRASH_WHEN_FILE": str(trigger)})
        self.addCleanup(end_group, app)
        self.addCleanup(app.stop)
        app.window()
        reporter = self.wait_reporter(app)
        trigger.touch()
        dump_line = app.wait_for(r"^probe: minidump (\S+\.dmp) (\d+) (\d+)$", timeout=60)
        self.assertEqual(app.wait_exit(30), -11)  # SIGSEGV, its default course after the dump
        self.assertEqual(wait_status(reporter, 20), 0)

        dump = self.profile.data_dir / "crashes" / dump_line.group(1)
        self.assertTrue(dump.is_file())
        self.assertEqual(dump.stat().st_size, int(dump_line.group(2)))

        # The executable and the application module beside it, which holds
        # the crashing code.
        executable = pathlib.Path(app.proc.args[0])
        with tempfile.TemporaryDirectory() as tmp:
            for binary in (executable, executable.with_name("libdorvan-builder.so")):
                symbols = subprocess.run([str(TOOLS / "dump_syms"), str(binary)], capture_output=True,
                                         text=True, timeout=300).stdout
                module = re.match(r"MODULE Linux x86_64 ([0-9A-F]+) (\S+)", symbols)
                self.assertIsNotNone(module)
                folder = pathlib.Path(tmp) / module.group(2) / module.group(1)
                folder.mkdir(parents=True)
                (folder / (module.group(2) + ".sym")).write_text(symbols)
            walk = subprocess.run([str(TOOLS / "minidump_stackwalk"), "-m", str(dump), tmp], capture_output=True,
                                  text=True, timeout=120).stdout
        crash = re.search(r"^Crash\|SIGSEGV /SEGV_MAPERR\|0x0*10\|(\d+)$", walk, re.M)
        self.assertIsNotNone(crash, walk[:3000])
        self.assertRegex(walk, r"(?m)^Module\|" + re.escape(executable.name) + r"\|")
        self.assertRegex(walk, r"(?m)^Module\|libgtk-4\.so\.1[.|]")
        self.assertRegex(walk, r"(?m)^" + crash.group(1) + r"\|0\|libdorvan-builder\.so\|[^|\n]*dorvan_test_crash_now")

    def test_reporter_role_opens_no_window_and_serves_only_its_parent(self):
        path = pathlib.Path(tempfile.gettempdir()) / f"temp-socket-test-{os.getpid()}"
        app = self.start(args=(f"--crash-reporter-server={path}",))
        deadline = time.monotonic() + 20
        while not path.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(path.exists())
        self.assertEqual(path.stat().st_mode & 0o077, 0)  # this user's only

        # A process that is not the reporter's parent is turned away...
        stranger = subprocess.run(
            [sys.executable, "-c",
             "import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.settimeout(10);"
             "sys.exit(0 if s.recv(1) == b'' else 1)", str(path)], timeout=30)
        self.assertEqual(stranger.returncode, 0)
        self.assertTrue(path.exists())
        # ...the parent (this test) is served, a request that is not one is
        # refused with a zero byte, and the reporter ends when it goes away.
        with socket.socket(socket.AF_UNIX) as peer:
            peer.connect(str(path))
            peer.settimeout(10)
            peer.sendall(b"\0" * 4096)
            self.assertEqual(peer.recv(1), b"\0")
        self.assertEqual(app.wait_exit(20), 0)
        self.assertFalse(path.exists())
        self.assertEqual(self.display.run("xdotool", "search", "--name", "Vantoro", check=False).strip(), "")
        self.assertFalse([l for l in app.lines if "load-finished" in l])

    def test_an_application_that_ends_at_once_leaves_no_socket(self):
        # Without a display the application ends right after it started its
        # reporter, before the reporter has looked at it: the socket the
        # application made for the reporter goes all the same.
        tmp = self.profile.home / "tmp"
        tmp.mkdir()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.profile.home), "TMPDIR": str(tmp),
               "GDK_BACKEND": "x11"}
        for _ in range(3):
            run = subprocess.run([os.environ["DORVAN_APP"]], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 101, run.stderr)
        deadline = time.monotonic() + 20
        while list(tmp.iterdir()) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(list(tmp.iterdir()), [])

    def test_window_opens_when_the_reporter_cannot_start(self):
        # A temporary folder whose socket paths are longer than a local
        # socket's address can hold.
        tmp = self.profile.home / ("t" * 110)
        tmp.mkdir()
        app = self.start(extra_env={"TMPDIR": str(tmp)})
        app.window()
        time.sleep(0.5)
        self.assertEqual(reporters_of(app), [])
        self.assertIsNone(app.proc.poll())

    def crash_once(self, dsn: str, display) -> tuple[App, str]:
        trigger = self.profile.home / "crash-now"
        trigger.unlink(missing_ok=True)
        app = App(display, self.profile, extra_env={"DORVAN_TEST_CRASH_WHEN_FILE": str(trigger), "SENTRY_DSN": dsn})
        self.addCleanup(end_group, app)
        self.addCleanup(app.stop)
        app.window()
        reporter = self.wait_reporter(app)
        trigger.touch()
        name = app.wait_for(r"^probe: minidump (\S+\.dmp) ", timeout=60).group(1)
        self.assertEqual(app.wait_exit(30), -11)
        self.assertEqual(wait_status(reporter, 30), 0)
        return app, name

    def assert_crash_event(self, envelope: list[tuple[dict, bytes]], name: str) -> None:
        events = [json.loads(p) for h, p in envelope if h.get("type") == "event"]
        self.assertEqual(len(events), 1)
        self.assertEqual(events[0]["level"], "fatal")
        self.assertEqual(events[0]["release"], "dorvan-builder@6.1.4")
        self.assertNotIn("event.process", events[0].get("tags", {}))
        self.assertNotIn("event.process", events[0].get("extra", {}))
        dumps = [(h, p) for h, p in envelope if h.get("type") == "attachment"]
        self.assertEqual(len(dumps), 1)
        self.assertEqual(dumps[0][0].get("attachment_type"), "event.minidump")
        self.assertEqual(dumps[0][0].get("filename"), name)
        self.assertEqual(dumps[0][1][:4], b"MDMP")

    def test_crash_is_reported_as_one_fatal_event_with_the_minidump(self):
        service = RecordingService()
        self.addCleanup(service.stop)
        display = Display()
        self.addCleanup(display.stop)
        _, name = self.crash_once(service.dsn, display)
        events = service.events()
        self.assertEqual(len(events), 1)
        self.assert_crash_event(events[0], name)
        # Delivered: the reporter keeps no copy.
        self.assertFalse((self.profile.data_dir / "crashes" / name).exists())

    def test_crash_while_the_service_is_down_arrives_at_the_next_start(self):
        port = free_port()
        dsn = f"http://publickey@127.0.0.1:{port}/42"
        display = Display()
        self.addCleanup(display.stop)
        _, name = self.crash_once(dsn, display)

        service = RecordingService(port)
        self.addCleanup(service.stop)
        app = App(display, self.profile, extra_env={"SENTRY_DSN": dsn})
        self.addCleanup(end_group, app)
        self.addCleanup(app.stop)
        app.window()
        events = service.events(timeout=60)
        self.assertEqual(len(events), 1)
        self.assert_crash_event(events[0], name)
        # Both processes of the new start read the outbox; it goes out once.
        time.sleep(2)
        self.assertEqual(len(service.events(timeout=0)), 1)

    def crash(self, display: Display, env: dict[str, str]) -> tuple[App, int, float]:
        """Starts the application with `env`, crashes it once the window and
        the reporter are up and waits for its end. Returns the application,
        its reporter (maybe still reporting) and the wall-clock time of the
        fault."""
        trigger = self.profile.home / "crash-now"
        trigger.unlink(missing_ok=True)
        app = App(display, self.profile, extra_env={"DORVAN_TEST_CRASH_WHEN_FILE": str(trigger), **env})
        self.addCleanup(end_group, app)
        self.addCleanup(app.stop)
        app.window()
        reporter = self.wait_reporter(app)
        trigger.touch()
        fault = int(app.wait_for(r"^probe: crash-trigger (\d+)$", timeout=60).group(1))
        crashed_at = time.time() - (time.monotonic_ns() - fault) / 1e9
        self.assertEqual(app.wait_exit(60), -11)
        return app, reporter, crashed_at

    def later_start(self, display: Display, env: dict[str, str], linger: float = 3.0, until=None) -> App:
        """A start that a player ends by closing the window, `linger` seconds
        after it has appeared (or once `until` has returned); returns once its
        reporter has ended too."""
        app = App(display, self.profile, extra_env=env)
        self.addCleanup(end_group, app)
        self.addCleanup(app.stop)
        app.window()
        reporter = self.wait_reporter(app)
        if until:
            until()
        else:
            time.sleep(linger)
        app.close_window()
        self.assertEqual(app.wait_exit(60), 0)
        self.assertEqual(wait_status(reporter, 90), 0)
        return app

    def crash_folder(self) -> list[str]:
        folder = self.profile.data_dir / "crashes"
        return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []

    def outbox(self) -> list[str]:
        folder = self.profile.cache_dir / "reporting-outbox"
        return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []

    def test_service_slower_than_any_fixed_wait_gets_one_event_and_no_dump_stays(self):
        # Each answer takes 12 s. The player starts the application again at
        # once, while the crash's reporter still waits for its answer, and
        # twice more after that.
        service = RecordingService()
        service.delay = 12
        self.addCleanup(service.stop)
        display = Display()
        self.addCleanup(display.stop)
        env = {"SENTRY_DSN": service.dsn}
        crashed, reporter, _ = self.crash(display, env)
        name = crashed.wait_for(r"^probe: minidump (\S+\.dmp) ", timeout=30).group(1)
        self.later_start(display, env)
        self.assertEqual(wait_status(reporter, 90), 0)
        self.assertIn(f"minidump-report {name} sent", crashed.probes())
        self.later_start(display, env)
        self.later_start(display, env)
        self.assertEqual(service.event_ids(), [name[:-4]])
        self.assertEqual(self.crash_folder(), [])
        self.assertEqual(self.outbox(), [])

    def test_report_stored_after_a_time_out_is_sent_once_and_the_dump_not_again(self):
        # Answers after 40 s, past the client's time-out: the crash's report
        # goes to the outbox, and the dump with it.
        service = RecordingService()
        service.delay = 40
        self.addCleanup(service.stop)
        display = Display()
        self.addCleanup(display.stop)
        env = {"SENTRY_DSN": service.dsn}
        crashed, reporter, _ = self.crash(display, env)
        name = crashed.wait_for(r"^probe: minidump (\S+\.dmp) ", timeout=30).group(1)
        self.assertEqual(wait_status(reporter, 90), 0)
        self.assertIn(f"minidump-report {name} stored", crashed.probes())
        self.assertEqual(self.crash_folder(), [])
        self.assertEqual(len(self.outbox()), 1, self.outbox())
        self.assertEqual(service.event_ids(), [name[:-4]])  # arrived, but never answered in time

        # The service answers at once again: the next start sends the stored
        # report; both of its processes read the outbox, it goes once.
        service.delay = 0
        self.later_start(display, env, until=lambda: service.events(timeout=60, count=2))
        self.assertEqual(service.event_ids(), [name[:-4]] * 2)
        replayed = service.events(timeout=0)[-1]
        self.assert_crash_event(replayed, name)
        self.assertEqual(self.outbox(), [])
        self.assertEqual(self.crash_folder(), [])

    def test_dump_reported_two_starts_later_is_dated_at_the_crash(self):
        # Reporting is off at the crash and at the next start: the dump waits
        # on disk until a start with a DSN reports it.
        display = Display()
        self.addCleanup(display.stop)
        crashed, reporter, crashed_at = self.crash(display, {})
        name = crashed.wait_for(r"^probe: minidump (\S+\.dmp) ", timeout=30).group(1)
        self.assertEqual(wait_status(reporter, 30), 0)
        self.later_start(display, {}, linger=0)
        self.assertEqual(self.crash_folder(), [name])

        service = RecordingService()
        self.addCleanup(service.stop)
        self.later_start(display, {"SENTRY_DSN": service.dsn}, linger=1)
        events = service.events(timeout=0)
        self.assertEqual(len(events), 1)
        self.assert_crash_event(events[0], name)
        event = [json.loads(p) for h, p in events[0] if h.get("type") == "event"][0]
        stamp = datetime.datetime.fromisoformat(event["timestamp"]).timestamp()
        self.assertLess(abs(stamp - crashed_at), 1.0, (event["timestamp"], crashed_at))
        self.assertEqual(event["event_id"], name[:-4])
        self.assertEqual(self.crash_folder(), [])

    def test_dump_cut_short_by_a_second_fault_is_never_sent(self):
        # The test build's reporter faults when half of the dump is written.
        service = RecordingService()
        self.addCleanup(service.stop)
        display = Display()
        self.addCleanup(display.stop)
        env = {"SENTRY_DSN": service.dsn}
        crashed, reporter, _ = self.crash(display, {**env, "DORVAN_TEST_DUMP_FAULT": "1"})
        self.assertEqual(wait_status(reporter, 30), -11)
        self.assertFalse(crashed.probes("minidump "))
        left = self.crash_folder()
        self.assertEqual(len(left), 1, left)
        self.assertTrue(left[0].startswith(f".writing-{reporter}-"), left)

        self.later_start(display, env)
        self.assertEqual(service.event_ids(), [])
        self.assertEqual(self.crash_folder(), [])

    def test_reporter_ends_when_the_application_is_killed_during_start_up(self):
        # At every stage: as soon as the reporter exists, while the reporter
        # is held at its own start (slower than its application's end), and
        # once the application is connected and shows its window.
        for stage in ("reporter started", "reporter held", "window shown"):
            with self.subTest(stage):
                app = self.start()
                if stage == "window shown":
                    app.window()
                deadline = time.monotonic() + 60
                while not (found := reporters_of(app)) and time.monotonic() < deadline:
                    time.sleep(0.001)
                self.assertTrue(found, "no reporter started")
                reporter = found[0]
                if stage == "reporter held":
                    os.kill(reporter, signal.SIGSTOP)
                os.kill(app.proc.pid, signal.SIGKILL)
                app.wait_exit(30)
                if stage == "reporter held":
                    time.sleep(0.5)
                    os.kill(reporter, signal.SIGCONT)
                status = wait_status(reporter, 5)
                self.assertIsNotNone(status, "the reporter outlived its application by 5 s")
                self.assertIn(status, (0, -signal.SIGTERM))
                end_group(app)

    def crash_with_service(self, env: dict[str, str], args: tuple[str, ...] = (), window: bool = True,
                           secret: str = "", before_crash=None):
        """Starts the application reporting to a local service (with `secret`
        as the DSN's secret key), crashes it as `env` says once the reporter
        (and the window) are up, and returns the application, the envelopes
        with an event and the dump's bytes."""
        service = RecordingService()
        self.addCleanup(service.stop)
        display = Display()
        self.addCleanup(display.stop)
        trigger = self.profile.home / "crash-now"
        dsn = service.dsn.replace("publickey@", f"publickey:{secret}@") if secret else service.dsn
        app = App(display, self.profile, args=args,
                  extra_env={"DORVAN_TEST_CRASH_WHEN_FILE": str(trigger), "SENTRY_DSN": dsn, **env})
        self.addCleanup(end_group, app)
        self.addCleanup(app.stop)
        if window:
            app.window()
        reporter = self.wait_reporter(app)
        if before_crash:
            before_crash(app)
        trigger.touch()
        app.wait_for(r"^probe: minidump (\S+\.dmp) ", timeout=60)
        self.assertEqual(app.wait_exit(60), -11)
        self.assertEqual(wait_status(reporter, 30), 0)
        events = service.events(timeout=30)
        time.sleep(1)
        events = service.events(timeout=0)
        self.assertEqual(len(events), 1, "one fatal event")
        dumps = [p for h, p in events[0] if h.get("attachment_type") == "event.minidump"]
        self.assertEqual(len(dumps), 1)
        return app, events, dumps[0]

    def test_no_environment_or_argument_reaches_the_dump(self):
        # Canaries where the player's secrets would be: the DSN's secret key,
        # a proxy password, a token in the environment, and a link with a
        # one-time code among the arguments.
        tag = os.urandom(6).hex()
        env_canary, key_canary, proxy_canary, arg_canary = (f"{n}{tag}" for n in
                                                            ("envcanary", "keycanary", "proxycanary", "argcanary"))
        bounds = {}

        def read_bounds(app: App) -> None:
            # Fields 48 to 51 of stat: where the kernel put the argument and
            # environment strings, at the top of the main thread's stack.
            stat = pathlib.Path(f"/proc/{app.proc.pid}/stat").read_text()
            fields = stat[stat.rindex(")") + 2:].split()
            bounds["arg_start"], bounds["env_end"] = int(fields[45]), int(fields[48])

        app, events, dump = self.crash_with_service(
            {"DORVAN_PLAYER_TOKEN": env_canary, "HTTPS_PROXY": f"http://player:{proxy_canary}@127.0.0.1:9"},
            args=(f"vantoro://auth/callback?code={arg_canary}",), secret=key_canary, before_crash=read_bounds)
        body = b"".join(json.dumps(h).encode() + b"\n" + p for h, p in events[0])
        for canary in (env_canary, key_canary, proxy_canary, arg_canary):
            for encoding in ("ascii", "utf-16-le"):
                self.assertNotIn(canary.encode(encoding), dump, f"{canary} in the dump ({encoding})")
            self.assertNotIn(canary.encode(), body, f"{canary} in the report")
        # The main thread's stack is kept up to the first argument string.
        ranges = memory_ranges(dump)
        self.assertIn(bounds["arg_start"], [start + size for start, size in ranges])
        for start, size in ranges:
            self.assertFalse(start < bounds["env_end"] and bounds["arg_start"] < start + size,
                             f"{start:#x}+{size:#x} reaches the argument strings")

        # lldb still reads it: the threads, and the crashing one unwound from
        # the faulting function down through its caller.
        path = self.profile.home / "canary.dmp"
        path.write_bytes(dump)
        out = lldb_read(path)
        threads = re.findall(r"(?m)^[* ] thread #\d+", out)
        self.assertGreater(len(threads), 2, out[:4000])
        self.assertRegex(out, r"(?m)^\* thread #\d+.*SIGSEGV", out[:4000])
        self.assertRegex(out, r"(?m)frame #0: .*dorvan_test_crash_now", out[:4000])
        self.assertRegex(out, r"(?m)frame #1: ", out[:4000])

    def test_stack_overflow_gives_one_fatal_event_with_a_dump_lldb_unwinds(self):
        for kind, window in (("overflow-task-pool", True), ("overflow-main", False)):
            with self.subTest(kind):
                self.profile = Profile()
                self.addCleanup(self.profile.cleanup)
                _, events, dump = self.crash_with_service({"DORVAN_TEST_CRASH_KIND": kind}, window=window)
                event = [json.loads(p) for h, p in events[0] if h.get("type") == "event"][0]
                self.assertEqual(event["level"], "fatal")
                path = self.profile.home / f"{kind}.dmp"
                path.write_bytes(dump)
                out = lldb_read(path)
                self.assertRegex(out, r"(?m)^\* thread #\d+.*SIGSEGV", out[:4000])
                # Many frames of the recursion, unwound one by one.
                frames = re.findall(r"(?m)frame #(\d+): .*dorvan_test_overflow", out)
                self.assertGreater(len(frames), 10, out[:4000])
                self.assertEqual(frames[:3], ["0", "1", "2"], out[:4000])


def build_id(binary: pathlib.Path) -> str:
    notes = subprocess.run(["readelf", "--notes", str(binary)], capture_output=True, text=True, check=True).stdout
    return re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)


def has_debug_info(binary: pathlib.Path) -> bool:
    sections = subprocess.run(["readelf", "--section-headers", "--wide", str(binary)], capture_output=True, text=True,
                              check=True).stdout
    return ".debug_info " in sections


class ReleaseBundleCrashTest(HostTestCase):
    """A crash of the release bundle as a player has it: stripped, unpacked
    from the release archive, and read with the debug archive that the same
    packaging step made beside it."""

    tools = ("xdotool", "lldb", "cpack", "readelf")
    BINARIES = ("dorvan-builder", "libdorvan-builder.so", "libdorvan-builder-reporter.so", "libdorvan-builder-http.so",
                "web-process/libdorvan-builder-web.so")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        become_subreaper()
        cls._release = ReleaseArchive("dorvan-builder-6.1.4-linux-")

    @classmethod
    def tearDownClass(cls):
        cls._release.cleanup()
        super().tearDownClass()

    def unpack(self, archive: pathlib.Path, into: pathlib.Path) -> pathlib.Path:
        with tarfile.open(archive) as tar:
            tops = {name.split("/")[0] for name in tar.getnames()}
            self.assertEqual(len(tops), 1, tops)
            tar.extractall(into)
        return into / tops.pop()

    def test_lldb_reads_the_crash_of_the_stripped_bundle_with_the_debug_archive(self):
        release = self._release.path
        debug_archive = release.with_name(release.name[:-len(".tar.gz")] + "-debug.tar.gz")
        self.assertTrue(debug_archive.is_file(), sorted(p.name for p in release.parent.iterdir()))
        # Where a player might keep it: a space and an accent in the path.
        games = self.profile.home / "Jeux vidéo"
        bundle = self.unpack(release, games)
        debug = self.unpack(debug_archive, self.profile.home / "symbols")
        self.assertEqual(debug.name, bundle.name + "-debug")

        # Stripped, and one debug file for each, found by its build id.
        kept = sorted(str(p.relative_to(debug)) for p in debug.rglob("*.debug"))
        expected = []
        for name in self.BINARIES:
            self.assertFalse(has_debug_info(bundle / name), name)
            ident = build_id(bundle / name)
            expected.append(f".build-id/{ident[:2]}/{ident[2:]}.debug")
            self.assertTrue(has_debug_info(debug / expected[-1]), name)
        self.assertEqual(kept, sorted(expected))

        trigger = self.profile.home / "crash-now"
        app = App(self.display, self.profile, binary=str(bundle / "dorvan-builder"),
                  extra_env={"DORVAN_TEST_CRASH_WHEN_FILE": str(trigger)})
        self.addCleanup(end_group, app)
        self.addCleanup(app.stop)
        app.window()
        trigger.touch()
        name = app.wait_for(r"^probe: minidump (\S+\.dmp) ", timeout=60).group(1)
        self.assertEqual(app.wait_exit(60), -11)
        dump = self.profile.data_dir / "crashes" / name
        self.assertTrue(dump.is_file())

        # The line that faults, in the test build's crash trigger.
        source = (pathlib.Path(__file__).resolve().parents[2] / "services" / "crash" / "crash_handler.cpp")
        lines = source.read_text().splitlines()
        start = next(i for i, text in enumerate(lines) if "void dorvan_test_crash_now()" in text)
        line = next(i for i in range(start, len(lines)) if "bad_address) = 1;" in lines[i]) + 1

        # Without the debug files the bundle names neither the function nor
        # the line; with them, lldb shows both for the crashing thread.
        bare = lldb_read(dump)
        self.assertRegex(bare, r"(?m)^\* thread #\d+.*SIGSEGV", bare[:4000])
        self.assertNotIn("dorvan_test_crash_now", bare)
        out = lldb_read(dump, debug)
        self.assertRegex(out, r"(?m)^\* thread #\d+.*SIGSEGV", out[:4000])
        self.assertRegex(out, r"(?m)frame #0: .*libdorvan-builder\.so`[^\n]*dorvan_test_crash_now[^\n]* at "
                              rf"crash_handler\.cpp:{line}(:\d+)?$", out[:4000])
        # Unwound past it, down to the thread's start.
        self.assertRegex(out, r"(?m)frame #\d+: .*start_thread", out[:4000])


if __name__ == "__main__":
    unittest.main()
