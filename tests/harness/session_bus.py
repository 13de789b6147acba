"""A private session bus for one test, so that the application's single-instance
name and the desktop's services it talks to stay within the test."""

import os
import subprocess


class SessionBus:
    """A private session bus for one test (dbus-run-session around a sleeper)."""

    def __init__(self):
        self.proc = subprocess.Popen(
            ["dbus-run-session", "--", "sh", "-c", 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec sleep 100000'],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-run-session did not start")

    def stop(self):
        os.killpg(self.proc.pid, 15)
        self.proc.wait(10)
        self.proc.stdout.close()


def start_gvfs(address: str, timeout: float = 30.0) -> None:
    """Starts the desktop's virtual file system on the bus at `address` the way
    a session without a service manager does: by activating its daemon's bus
    name. From then on the toolkit in every process on that bus reads URIs
    through it, as on a stock desktop."""
    import time
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
    subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.StartServiceByName", "string:org.gtk.vfs.Daemon", "uint32:0"],
                   env=env, check=True, capture_output=True, timeout=timeout)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        owner = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:org.gtk.vfs.Daemon"], env=env, capture_output=True, text=True, timeout=timeout)
        if "boolean true" in owner.stdout:
            return
        time.sleep(0.2)
    raise RuntimeError("the virtual file system's daemon did not start")


# Owns a bus name and takes no call on it, as an unrelated program would.
_NAME_OWNER = r"""
import ctypes, sys, time
gio = ctypes.CDLL("libgio-2.0.so.0")
gio.g_bus_get_sync.restype = ctypes.c_void_p
gio.g_bus_get_sync.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
gio.g_variant_new.restype = ctypes.c_void_p
gio.g_dbus_connection_call_sync.restype = ctypes.c_void_p
gio.g_dbus_connection_call_sync.argtypes = [ctypes.c_void_p] + [ctypes.c_char_p] * 4 + [
    ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
bus = gio.g_bus_get_sync(2, None, None)  # the session bus
request = gio.g_variant_new(b"(su)", sys.argv[1].encode(), ctypes.c_uint(4))
reply = gio.g_dbus_connection_call_sync(bus, b"org.freedesktop.DBus", b"/org/freedesktop/DBus",
                                        b"org.freedesktop.DBus", b"RequestName", request, None, 0, -1, None, None)
print("owned" if reply else "failed", flush=True)
time.sleep(100000)
"""


class NameOwner:
    """Another program that owns `name` on the bus at `address`."""

    def __init__(self, address: str, name: str):
        self.proc = subprocess.Popen(["python3", "-c", _NAME_OWNER, name], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True,
                                     env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address))
        if self.proc.stdout.readline().strip() != "owned":
            self.stop()
            raise RuntimeError(f"could not own {name}")

    def stop(self):
        self.proc.kill()
        self.proc.wait(10)
        self.proc.stdout.close()
