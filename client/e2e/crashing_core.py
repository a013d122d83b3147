#!/usr/bin/env python3
"""A core that crashes: it runs the real core behind a relay of the pipe and
dies the way TALVANE_FAKE_CORE_MODE says:
  exit         at once, before it connects;
  on-apply     on the configuration's set-up, before the core sees it;
  after-apply  0.05 s after the core answered the set-up.
Before it dies it writes its last words to standard error. Each start adds a
line to the file TALVANE_FAKE_CORE_STARTS; while the file
TALVANE_FAKE_CORE_HEALED exists it only relays. The real core is
TALVANE_FAKE_CORE_REAL; its arguments are the client's."""
import json
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time

LAST_WORDS = "crashing core: segmentation violation in the test's own core (on purpose)"


def die():
    sys.stderr.write(LAST_WORDS + "\n")
    sys.stderr.flush()
    os._exit(2)


def frames(buffer):
    """The whole frames at the front of buffer, and what is left."""
    out = []
    while len(buffer) >= 4:
        n = struct.unpack("<I", buffer[:4])[0]
        if len(buffer) < 4 + n:
            break
        out.append(buffer[4:4 + n])
        buffer = buffer[4 + n:]
    return out, buffer


def method_of(payload):
    try:
        return json.loads(payload.decode("utf-8", "replace")).get("method", "")
    except ValueError:
        return ""


def main():
    with open(os.environ["TALVANE_FAKE_CORE_STARTS"], "a") as starts:
        starts.write("%f\n" % time.time())
    healed = os.path.exists(os.environ.get("TALVANE_FAKE_CORE_HEALED", "/nonexistent"))
    mode = "" if healed else os.environ.get("TALVANE_FAKE_CORE_MODE", "")
    if mode == "exit":
        die()
    folder = tempfile.mkdtemp(prefix="crashing-core-")
    os.chmod(folder, 0o700)
    inner_path = os.path.join(folder, "core.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(inner_path)
    listener.listen(1)
    core = subprocess.Popen([os.environ["TALVANE_FAKE_CORE_REAL"], inner_path] + sys.argv[2:])
    listener.settimeout(20)
    inner, _ = listener.accept()
    outer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    outer.connect(sys.argv[1])
    from_client = b""
    from_core = b""
    die_at = None
    try:
        while True:
            timeout = None if die_at is None else max(0.0, die_at - time.time())
            ready, _, _ = select.select([inner, outer], [], [], timeout)
            if die_at is not None and time.time() >= die_at:
                core.kill()
                die()
            for s in ready:
                data = s.recv(65536)
                if not data:
                    core.kill()
                    return
                if s is outer:
                    from_client += data
                    whole, from_client = frames(from_client)
                    for f in whole:
                        if mode == "on-apply" and method_of(f) == "setupConfig":
                            core.kill()
                            die()
                        inner.sendall(struct.pack("<I", len(f)) + f)
                else:
                    from_core += data
                    whole, from_core = frames(from_core)
                    for f in whole:
                        outer.sendall(struct.pack("<I", len(f)) + f)
                        if mode == "after-apply" and method_of(f) == "setupConfig" and die_at is None:
                            die_at = time.time() + 0.05
    finally:
        try:
            os.unlink(inner_path)
            os.rmdir(folder)
        except OSError:
            pass


main()
