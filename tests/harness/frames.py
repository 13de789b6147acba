"""Samples an X display's pixels as fast as the server hands them out, the way
a player sees a window appear, and sorts each sample by what it shows.

Only the Python standard library (ctypes and libX11) is used. Each sample keeps
every `step`-th pixel of every `step`-th row of a screen rectangle, which is enough to tell a light frame, an empty dark one and
the loader's look (its dark background with the red brick near the middle)
apart."""

from __future__ import annotations

import ctypes
import ctypes.util
import threading
import time

# The loader's colours (loader/index.html).
BACKGROUND = (3, 7, 18)
BRICK = (239, 68, 68)


class _XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
        ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
    ]


class _ShmSegmentInfo(ctypes.Structure):
    _fields_ = [("shmseg", ctypes.c_ulong), ("shmid", ctypes.c_int), ("shmaddr", ctypes.c_void_p),
                ("readOnly", ctypes.c_int)]


_ZPIXMAP = 2
_ALL_PLANES = ctypes.c_ulong(0xFFFFFFFF)


class Sample:
    __slots__ = ("at", "width", "height", "rows", "_pixels", "_kind")

    def __init__(self, at: float, width: int, height: int, rows: bytes):
        self.at = at  # time.monotonic() when the image was taken
        self.width = width
        self.height = height
        self.rows = rows  # the sampled pixels, row-major, 4 bytes each (B, G, R, X)
        self._pixels = None
        self._kind = None

    @property
    def pixels(self) -> list[tuple[int, int, int]]:
        if self._pixels is None:
            r = self.rows
            self._pixels = list(zip(r[2::4], r[1::4], r[0::4]))
        return self._pixels

    def kind(self) -> str:
        if self._kind is None:
            self._kind = self._classify()
        return self._kind

    def _classify(self) -> str:
        n = self.width * self.height
        if n == 0:
            return "other"
        r, g, b = self.rows[2::4], self.rows[1::4], self.rows[0::4]
        if _count(((r, _at_least(160)), (g, _at_least(160)), (b, _at_least(160)))) * 10 >= n:
            return "light"
        near = [(c, _between(v - 8, v + 8)) for c, v in zip((r, g, b), BACKGROUND)]
        if _count(near) * 2 >= n:
            w, h = self.width, self.height
            middle = [bytes(), bytes(), bytes()]
            for y in range(h // 3, 2 * h // 3):
                for i, c in enumerate((r, g, b)):
                    middle[i] += c[y * w + w // 3:y * w + 2 * w // 3]
            brick = _count(((middle[0], _at_least(200)), (middle[1], _between(0, 130)), (middle[2], _between(0, 130))))
            return "loader" if brick > 0 else "dark"
        if _count(((r, _between(0, 2)), (g, _between(0, 2)), (b, _between(0, 2)))) * 2 >= n:
            return "black"
        return "other"


def _between(low: int, high: int) -> bytes:
    return bytes(1 if low <= v <= high else 0 for v in range(256))


def _at_least(low: int) -> bytes:
    return _between(low, 255)


def _count(tests) -> int:
    """How many pixels pass every (channel bytes, 0/1 table) test."""
    combined = -1
    for channel, table in tests:
        combined &= int.from_bytes(channel.translate(table), "big")
    return combined.bit_count() if combined >= 0 else 0


class Sampler:
    """Samples the rectangle (x, y, width, height) of `display` on a thread of
    its own, from start() until stop(), every `interval` seconds and the
    time a grab takes. Keeps only the samples whose content
    changed, with the time each first appeared."""

    def __init__(self, display: str, rect: tuple[int, int, int, int] = (0, 0, 1280, 800), step: int = 12,
                 interval: float = 0.004):
        self._lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self._lib.XOpenDisplay.restype = ctypes.c_void_p
        self._lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self._lib.XDefaultRootWindow.restype = ctypes.c_ulong
        self._lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self._lib.XGetImage.restype = ctypes.POINTER(_XImage)
        self._lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                        ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self._lib.XFree.argtypes = [ctypes.c_void_p]
        self._lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._dpy = self._lib.XOpenDisplay(display.encode())
        if not self._dpy:
            raise RuntimeError(f"cannot open display {display}")
        self._root = self._lib.XDefaultRootWindow(self._dpy)
        self.rect = rect
        self.step = step
        # A pause between grabs, so that the sampler leaves the programs it
        # watches most of the machine: still more than four grabs a frame.
        self.interval = interval
        self._shm_image = None
        if not self._attach_shm():
            self._shm_image = None
        self.samples: list[Sample] = []
        self.grabs = 0
        self._stop = threading.Event()
        self._changed = threading.Condition()
        self._thread: threading.Thread | None = None

    def _attach_shm(self) -> bool:
        """Shares one image with the server (MIT-SHM), so that a grab is one
        request and a copy in the server, not the image over the socket."""
        try:
            ext = ctypes.CDLL(ctypes.util.find_library("Xext") or "libXext.so.6")
            libc = ctypes.CDLL(None, use_errno=True)
        except OSError:
            return False
        ext.XShmQueryExtension.argtypes = [ctypes.c_void_p]
        if not ext.XShmQueryExtension(self._dpy):
            return False
        self._lib.XDefaultVisual.restype = ctypes.c_void_p
        self._lib.XDefaultVisual.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self._lib.XDefaultDepth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self._lib.XDefaultScreen.argtypes = [ctypes.c_void_p]
        screen = self._lib.XDefaultScreen(self._dpy)
        ext.XShmCreateImage.restype = ctypes.POINTER(_XImage)
        ext.XShmCreateImage.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                        ctypes.c_char_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
        ext.XShmAttach.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        ext.XShmGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XImage), ctypes.c_int,
                                     ctypes.c_int, ctypes.c_ulong]
        libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
        libc.shmat.restype = ctypes.c_void_p
        libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
        x, y, w, h = self.rect
        self._shm_info = _ShmSegmentInfo()
        image = ext.XShmCreateImage(self._dpy, self._lib.XDefaultVisual(self._dpy, screen),
                                    self._lib.XDefaultDepth(self._dpy, screen), _ZPIXMAP, None,
                                    ctypes.byref(self._shm_info), w, h)
        if not image or image.contents.bits_per_pixel != 32:
            return False
        size = image.contents.bytes_per_line * image.contents.height
        shmid = libc.shmget(0, size, 0o1600)  # IPC_PRIVATE, IPC_CREAT | 0600
        if shmid < 0:
            return False
        address = libc.shmat(shmid, None, 0)
        libc.shmctl(shmid, 0, None)  # IPC_RMID: gone once both sides detach
        if address in (None, ctypes.c_void_p(-1).value):
            return False
        self._shm_info.shmid = shmid
        self._shm_info.shmaddr = address
        image.contents.data = address
        if not ext.XShmAttach(self._dpy, ctypes.byref(self._shm_info)):
            return False
        self._ext = ext
        self._shm_image = image
        self._shm_size = size
        return True

    def grab(self) -> Sample:
        """One sample: every `step`-th pixel of every `step`-th row."""
        x, y, w, h = self.rect
        step = self.step
        used = w // step * step  # whole steps per row, so that the rows join evenly
        rows: list[bytes] = []
        if self._shm_image is not None:
            if not self._ext.XShmGetImage(self._dpy, self._root, self._shm_image, x, y, _ALL_PLANES):
                raise RuntimeError("XShmGetImage failed")
            at = time.monotonic()
            img = self._shm_image.contents
            stride = img.bytes_per_line
            rows = [ctypes.string_at(img.data + row * stride, used * 4) for row in range(0, h, step)]
        else:
            at = None
            # Without shared memory: one row per request, which the server
            # hands out far faster than the whole rectangle.
            for row in range(0, h, step):
                image = self._lib.XGetImage(self._dpy, self._root, x, y + row, w, 1, _ALL_PLANES, _ZPIXMAP)
                if at is None:
                    at = time.monotonic()
                if not image:
                    raise RuntimeError("XGetImage failed")
                img = image.contents
                if img.bits_per_pixel != 32:
                    raise RuntimeError(f"expected 32 bits per pixel, got {img.bits_per_pixel}")
                rows.append(ctypes.string_at(img.data, used * 4))
                # XDestroyImage is a macro over these two.
                self._lib.XFree(ctypes.c_void_p(img.data))
                self._lib.XFree(ctypes.cast(image, ctypes.c_void_p))
        self.grabs += 1
        # Every step-th pixel of each row: one slice per byte of a pixel.
        joined = b"".join(rows)
        picked = bytearray(len(joined[0::4 * step]) * 4)
        for byte in range(4):
            picked[byte::4] = joined[byte::4 * step]
        return Sample(at, used // step, len(rows), bytes(picked))

    def start(self) -> None:
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        last = None
        while not self._stop.wait(self.interval):
            s = self.grab()
            if last is None or s.rows != last.rows:
                with self._changed:
                    self.samples.append(s)
                    self._changed.notify_all()
                last = s

    def wait_until(self, predicate, timeout: float) -> bool:
        """Waits until predicate(samples so far) holds, checking at each
        changed sample; returns whether it did within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not predicate(self.samples):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
        return True

    def stop(self) -> list[Sample]:
        self._stop.set()
        if self._thread is not None:
            self._thread.join(10)
        return self.samples

    def close(self) -> None:
        self.stop()
        self._lib.XCloseDisplay(self._dpy)


def first_of(samples: list[Sample], kind: str) -> Sample | None:
    return next((s for s in samples if s.kind() == kind), None)
