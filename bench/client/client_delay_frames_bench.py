#!/usr/bin/env python3
"""The real client under an X server of its own with a profile of 2,000
Shadowsocks nodes in one group: the node sheet is opened and its "Latency
test" pressed with XTest input (libXtst through ctypes). From the render
loop's own timing lines: the frames drawn and the longest gap between two of
them while the sheet opens and during the test, and the CPU seconds of the
client and of its core during the test.

client_delay_frames_bench.py <Talvane> <TalvaneCore> [nodes, default 2,000]
TALVANE_BENCH_SHOTS=<dir>: screenshots of the sheet and of the finished test.

Xvfb's OpenGL is Mesa's software rasterizer, so the client draws with Qt
Quick's software renderer, which repaints only what changed. With
QSG_RHI_BACKEND=opengl in the environment it draws through OpenGL instead
(every frame the whole window): each frame then costs the rasterizer's
threads what its items take to draw plus what any frame of this size takes.
The second is measured by a run with QSG_RENDERER_DEBUG=noalpha,noopaque as
well: the client then draws no item at all, and its "per frame" figure is an
empty frame's.
"""
import ctypes
import os
import re
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

W, H = 1280, 800
# Where the window's controls are at this screen size (the window is centred).
NODE_CARD = (683, 511)
LATENCY_BUTTON = (914, 268)
CLOSE_SHEET = (978, 273)

X = ctypes.cdll.LoadLibrary("libX11.so.6")
XT = ctypes.cdll.LoadLibrary("libXtst.so.6")
X.XOpenDisplay.restype = ctypes.c_void_p
X.XOpenDisplay.argtypes = [ctypes.c_char_p]
X.XDefaultRootWindow.restype = ctypes.c_ulong
X.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
X.XGetImage.restype = ctypes.c_void_p
X.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                        ctypes.c_ulong, ctypes.c_int]
X.XFlush.argtypes = [ctypes.c_void_p]
XT.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
XT.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class Display:
    def __init__(self, name):
        self.d = X.XOpenDisplay(name.encode())
        self.root = X.XDefaultRootWindow(self.d)

    def click(self, at):
        XT.XTestFakeMotionEvent(self.d, -1, at[0], at[1], 0)
        X.XFlush(self.d)
        time.sleep(0.1)
        XT.XTestFakeButtonEvent(self.d, 1, 1, 0)
        X.XFlush(self.d)
        time.sleep(0.05)
        XT.XTestFakeButtonEvent(self.d, 1, 0, 0)
        X.XFlush(self.d)
        # A click acts on its release.
        return time.monotonic()

    def shot(self, path):
        im = ctypes.cast(X.XGetImage(self.d, self.root, 0, 0, W, H, 0xFFFFFFFF, 2), ctypes.POINTER(XImage)).contents
        raw = ctypes.string_at(im.data, im.bytes_per_line * H)
        rows = bytearray()
        for y in range(H):
            r = raw[y * im.bytes_per_line:y * im.bytes_per_line + W * 4]
            out = bytearray(W * 3)
            out[0::3], out[1::3], out[2::3] = r[2::4], r[1::4], r[0::4]
            rows += b"\x00" + out

        def chunk(t, d):
            return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0)) +
                    chunk(b"IDAT", zlib.compress(bytes(rows), 3)) + chunk(b"IEND", b""))


def profile(n):
    y = "proxies:\n" + "".join(
        f"  - {{name: node-{i}, type: ss, server: 127.0.0.1, port: {20000 + i % 100}, cipher: aes-256-gcm, "
        f"password: secret{i}}}\n" for i in range(n))
    y += "proxy-groups:\n  - name: PROXY\n    type: select\n    proxies:\n"
    y += "".join(f"      - node-{i}\n" for i in range(n))
    return y + "rules:\n  - MATCH,PROXY\n"


class Client:
    def __init__(self, argv, root, display):
        desk = root + "/desktop"
        env = dict(os.environ)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.update(HOME=desk, XDG_CONFIG_HOME=desk + "/config", XDG_DATA_HOME=desk + "/data",
                   XDG_CACHE_HOME=desk + "/cache", XDG_RUNTIME_DIR=desk + "/run", DISPLAY=display,
                   QT_QPA_PLATFORM="xcb", QT_LOGGING_RULES="qt.scenegraph.time.renderloop=true")
        for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(env[k], mode=0o700, exist_ok=True)
        self.lines = []
        self.t0 = time.monotonic()
        self.p = subprocess.Popen(["dbus-run-session", "--"] + argv, env=env, stderr=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stderr:
            self.lines.append((time.monotonic() - self.t0, line.decode(errors="replace")))

    def now(self):
        return time.monotonic() - self.t0

    def since(self, moment):
        return moment - self.t0

    def wait(self, what, bound):
        end = time.monotonic() + bound
        while time.monotonic() < end:
            if any(what in text for _, text in list(self.lines)):
                return True
            time.sleep(0.05)
        return False

    def pids(self, core_binary=None):
        """The client's process and the core it runs, known by its program
        (the client's first child may be another, the system-proxy guard)."""
        def runs(p):
            try:
                exe = os.readlink(f"/proc/{p}/exe")
            except OSError:
                return ""
            return exe[:-len(" (deleted)")] if exe.endswith(" (deleted)") else exe

        def kids(p):
            try:
                with open(f"/proc/{p}/task/{p}/children") as f:
                    return [int(x) for x in f.read().split()]
            except OSError:
                return []
        program = [c for c in kids(self.p.pid) if open(f"/proc/{c}/comm").read().startswith("Talvane")]
        if not program:
            return None, None
        want = os.path.realpath(core_binary) if core_binary else None
        core = [c for c in kids(program[0]) if runs(c) == want]
        return program[0], (core[0] if core else None)

    def settle(self, bound=30):
        """Waits for the frame the render thread is drawing, if any, to end."""
        end = time.monotonic() + bound
        while time.monotonic() < end:
            last = [text for _, text in list(self.lines) if "syncAndRender:" in text][-1:]
            if not last or "syncAndRender: start" not in last[0]:
                return
            time.sleep(0.05)

    def frames(self, t0, t1):
        """The frames that ended between t0 and t1, and the one that began
        before t1 and ended after it: a frame that stalls past the window is
        a gap too."""
        # The threaded render loop says "frame rendered", the software one "Frame rendered".
        times = []
        for t, text in list(self.lines):
            if "rame rendered" not in text or t < t0:
                continue
            if t <= t1:
                times.append(t)
                continue
            took = re.search(r"rendered.* in (\d+) ?ms", text)
            if took and t - int(took.group(1)) / 1000 <= t1:
                times.append(t)
            break
        return times

    def stop(self):
        program, _ = self.pids()
        if program:
            os.kill(program, 15)
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.p.pid, 9)


def cpu(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")


def main_thread_cpu(pid):
    """CPU seconds of the process's main thread, where the window's items
    and models run."""
    with open(f"/proc/{pid}/task/{pid}/stat") as f:
        st = f.read().rsplit(")", 1)[1].split()
    return (int(st[11]) + int(st[12])) / os.sysconf("SC_CLK_TCK")


def raster_cpu(pid):
    """CPU seconds of the process's threads that Mesa's software rasterizer
    runs (llvmpipe): under Xvfb they stand in for a GPU."""
    total = 0.0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if not f.read().startswith("llvmpipe"):
                    continue
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                st = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += (int(st[11]) + int(st[12])) / os.sysconf("SC_CLK_TCK")
    return total


def report(name, times, t0, t1, clicked):
    """The gaps count from the click's release: a stall before the first
    frame is one too. Gives the longest gap in ms."""
    if not times:
        print(f"{name}: no frame seen in {t1 - t0:.1f} s (the render loop's timing lines are missing)")
        return None
    marks = [clicked] + [t for t in times if t >= clicked]
    gaps = [b - a for a, b in zip(marks, marks[1:])]
    longest = max(gaps, default=0) * 1000
    print(f"{name}: {len(times)} frames in {t1 - t0:.1f} s, longest gap {longest:.0f} ms "
          f"(from the click on), gaps over 50 ms: {sum(g > 0.05 for g in gaps)}")
    return longest


def main():
    client, core = sys.argv[1], sys.argv[2]
    nodes = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    shots = os.environ.get("TALVANE_BENCH_SHOTS")
    with tempfile.TemporaryDirectory(prefix="bench-delay-") as root:
        r, w = os.pipe()
        xserver = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{W}x{H}x24", "-nolisten", "tcp"],
                                   pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        display = ":" + os.read(r, 32).decode().strip()
        x = Display(display)
        with open(root + "/large.yaml", "w") as f:
            f.write(profile(nodes))
        c = Client([client, "--core", core, "--home", root + "/home", "--profile", root + "/large.yaml"], root,
                   display)
        try:
            if not c.wait("Initial configuration complete", 120):
                print("the profile was never applied")
                return 1
            time.sleep(4)
            opening = 0
            for attempt in ("first", "second"):
                at = c.now()
                clicked = c.since(x.click(NODE_CARD))
                time.sleep(2)
                c.settle()
                gap = report(f"sheet opening ({attempt})", c.frames(at, at + 2), at, at + 2, clicked)
                opening = None if gap is None or opening is None else max(opening, gap)
                if attempt == "first":
                    x.click(CLOSE_SHEET)
                    time.sleep(1.5)
            if shots:
                x.shot(shots + "/delay_sheet.png")
            program, corepid = c.pids(core)
            if not program or not corepid:
                print(f"the client runs no {core}")
                return 1
            c0, k0, r0, m0 = cpu(program), cpu(corepid), raster_cpu(program), main_thread_cpu(program)
            at = c.now()
            clicked = c.since(x.click(LATENCY_BUTTON))
            time.sleep(10)
            c.settle()
            drawn = c.frames(at, at + 10)
            testing = report("delay test", drawn, at, at + 10, clicked)
            spent, served, raster = cpu(program) - c0, cpu(corepid) - k0, raster_cpu(program) - r0
            main_thread = main_thread_cpu(program) - m0
            print(f"delay test CPU: client {spent:.2f} s (of which the software rasterizer's threads "
                  f"{raster:.2f} s, the main thread {main_thread:.2f} s), core {served:.2f} s")
            if drawn and raster:
                print(f"delay test per frame: the rasterizer's threads {raster / len(drawn) * 1000:.1f} ms CPU")
            # The targets: no gap over 50 ms while the test runs, the client
            # spending at most what its core spends, the sheet opening with
            # no frame over 50 ms.
            def gap_target(what, ms):
                if ms is None:
                    return f"{what}: not measured"
                return f"{what} {ms:.0f} ms (at most 50): {'met' if ms <= 50 else 'missed'}"
            print(f"targets: {gap_target('delay test longest gap', testing)}; client CPU / core CPU "
                  f"{spent / served if served else float('inf'):.2f} (at most 1): "
                  f"{'met' if spent <= served else 'missed'}; {gap_target('sheet opening longest gap', opening)}")
            if shots:
                x.shot(shots + "/delay_done.png")
            with open("/proc/loadavg") as f:
                print("load average:", " ".join(f.read().split()[:3]))
        finally:
            c.stop()
            xserver.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
