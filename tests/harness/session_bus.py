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
