#!/usr/bin/env python3
"""Fails when a library reaches above its floor.

The kernel's layer order is the OSTREL_LAYERS list in core/kernel/CMakeLists.txt;
the host (core/host) sits above all of it, and the helper uses only common.
A library's sources may include only headers of libraries below it (and its
own); its tests may also reach their own library and the shared test support.
A library may link only libraries below it.

The client has its own order, TALVANE_CLIENT_LAYERS in client/CMakeLists.txt,
one folder of client/ per entry; the program's own files (client/*.cpp) sit
on top, its end-to-end tests (client/e2e/) above them, and client/tests/ is
its shared test support. Of the rest of the tree it reaches only the helper's
client (its tests also borrow the kernel's test peers); benchmarks may use
all of it. Tests of the view folders run the assembled window, so they may
reach every view folder and the client's root in app/. The view folders'
own code does not reach the core bridge (client/core/): the views ask the
core through the interfaces the root implements.

The pipe's headers (pipe/: the table of actions, the profile's line
reader) are what the host and every client folder may include; they
include nothing of the tree itself.

Inside the kernel's transport/ the folders are of two kinds: the shared
carriers, OSTREL_TRANSPORT_CARRIERS in core/kernel/transport/CMakeLists.txt
(lowest first), and the protocols. A protocol may include carriers but no
other protocol; a carrier only the carriers before it. Tests and fuzzers
put protocols back to back, so they are free of this rule.

Every breach is printed with its file and line, and the exit code is 1. A
breach on the allow-list below is let through until it is mended; an entry
that no longer happens is a fault too, so the list only shrinks.
"""

import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SOURCE_DIRS = ("core", "helper", "bench", "testsupport", "client", "pipe")
SOURCE_EXT = (".cpp", ".hpp", ".h", ".cc")
TESTSUPPORT = "testsupport"
TESTSUPPORT_LIB = "talvane_testsupport"
PIPE = "pipe"


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
        return f.read()


def layer_list(path, name):
    text = read(path)
    m = re.search(r"set\(\s*" + name + r"\s+([^)]*)\)", text)
    if not m:
        sys.exit(f"check_layers: no {name} list in {path}")
    return m.group(1).split()


def kernel_layers():
    return layer_list("core/kernel/CMakeLists.txt", "OSTREL_LAYERS")


TRANSPORT = "core/kernel/transport/"


def transport_carriers():
    carriers = layer_list(TRANSPORT + "CMakeLists.txt", "OSTREL_TRANSPORT_CARRIERS")
    missing = [c for c in carriers if not os.path.isdir(os.path.join(ROOT, TRANSPORT, c))]
    if missing:
        sys.exit(f"check_layers: carriers without a folder: {' '.join(missing)}")
    return carriers


def transport_folder(path):
    """The folder of transport/ a path lies in, or None."""
    if not path.startswith(TRANSPORT):
        return None
    parts = path[len(TRANSPORT):].split("/")
    return parts[0] if len(parts) > 1 else None


def transport_fault(path, header, carriers):
    """Why a transport folder may not include header, or None."""
    src, dst = transport_folder(path), transport_folder(header)
    if src is None or dst is None or src == dst or src in ("tests", "fuzz"):
        return None
    if dst not in carriers:
        return f"{src} includes {header}, of the protocol {dst}, not a carrier"
    if src in carriers and carriers.index(dst) > carriers.index(src):
        return f"the carrier {src} includes {header}, of the carrier {dst} above it"
    return None


# Client folders whose library is not talvane_client_<folder>.
CLIENT_LIBS = {"l10n": "talvane_l10n", "map": "talvane_map", "widgets": "talvane_widgets"}
CLIENT_TESTSUPPORT = "client/tests"
# The folders whose tests run the assembled window.
CLIENT_VIEW_LAYERS = {"client/viewkit", "client/pages", "client/fragments", "client/views"}
# What those tests assemble it on.
CLIENT_ROOT = "client/app"
# What the view folders' own code may not reach, however low it sits.
CLIENT_CORE_BRIDGE = "client/core"

# Breaches of the client's order that are still to be mended, "file: header".
ALLOWED = set()


class Unit:
    def __init__(self, name, prefix, rank, lib, cmake, allowed=None, client=False):
        self.name = name          # as printed
        self.prefix = prefix      # folder, relative to the root, with "/"
        self.rank = rank
        self.lib = lib            # CMake target of the library
        self.cmake = cmake        # the CMakeLists.txt that defines it
        self.allowed = allowed    # names it may use, when not just "anything lower"
        self.client = client      # ranks compare only within the client


def units():
    layers = kernel_layers()
    out = []
    for i, area in enumerate(layers):
        out.append(Unit(area, f"core/kernel/{area}/", i, "ostrel_" + area.replace("/", ""),
                        f"core/kernel/{area}/CMakeLists.txt"))
    top = len(layers)
    out.append(Unit("host", "core/host/", top, "talvane_host", "core/host/CMakeLists.txt"))
    out.append(Unit("helper", "helper/", top, "talvane_helper", "helper/CMakeLists.txt", allowed={"common"}))
    out.append(Unit("bench", "bench/", top + 1, None, None))
    # Test code only; it needs nothing of the kernel.
    out.append(Unit(TESTSUPPORT, TESTSUPPORT + "/", -1, TESTSUPPORT_LIB, TESTSUPPORT + "/CMakeLists.txt",
                    allowed=set()))
    # Shared by the two ends of the pipe; its tests need only the test support.
    out.append(Unit(PIPE, PIPE + "/", -1, "talvane_pipe", PIPE + "/CMakeLists.txt", allowed=set()))
    return out + client_units()


def client_units():
    out = []
    layers = layer_list("client/CMakeLists.txt", "TALVANE_CLIENT_LAYERS")
    for i, area in enumerate(layers):
        cmake = f"client/{area}/CMakeLists.txt"
        if not os.path.exists(os.path.join(ROOT, cmake)):
            cmake = "client/CMakeLists.txt"
        out.append(Unit("client/" + area, f"client/{area}/", i, CLIENT_LIBS.get(area, "talvane_client_" + area),
                        cmake, client=True))
    # The program's own files (what no folder above claims falls here too),
    # then the end-to-end tests of the program.
    out.append(Unit("client", "client/", len(layers), None, None, client=True))
    out.append(Unit("client/e2e", "client/e2e/", len(layers) + 1, None, None, client=True))
    # It only needs the precompiled header beside the program's files.
    out.append(Unit(CLIENT_TESTSUPPORT, CLIENT_TESTSUPPORT + "/", -1, None, None, allowed={"client"}, client=True))
    return out


def unit_of(path, all_units):
    best = None
    for u in all_units:
        if path.startswith(u.prefix) and (best is None or len(u.prefix) > len(best.prefix)):
            best = u
    return best


def may_use(src, dst, is_test):
    if dst is src:
        return True
    if dst.name == PIPE:
        return src.name in ("host", "bench") or src.client
    if dst.name == TESTSUPPORT:
        return is_test or src.name == TESTSUPPORT
    if src.client or dst.client:
        return client_may_use(src, dst, is_test)
    if src.allowed is not None:
        return dst.name in src.allowed
    if dst.name in ("helper", "bench"):
        return False
    return dst.rank < src.rank or (is_test and dst.rank <= src.rank)


def client_may_use(src, dst, is_test):
    if not src.client:
        # Benchmarks measure the client too.
        return src.name == "bench" and dst.name != CLIENT_TESTSUPPORT
    if not dst.client:
        # The bridge talks to the helper through the helper's own client.
        return dst.name == "helper" or is_test
    if dst.name == CLIENT_TESTSUPPORT:
        return is_test
    if src.allowed is not None:
        return dst.name in src.allowed
    if is_test and src.name in CLIENT_VIEW_LAYERS and (dst.name in CLIENT_VIEW_LAYERS or dst.name == CLIENT_ROOT):
        return True
    if not is_test and src.name in CLIENT_VIEW_LAYERS and dst.name == CLIENT_CORE_BRIDGE:
        return False
    return dst.rank < src.rank or (is_test and dst.rank <= src.rank)


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def check_includes(all_units, allowed_seen):
    faults = []
    carriers = transport_carriers()
    for top in SOURCE_DIRS:
        base = os.path.join(ROOT, top)
        if not os.path.isdir(base):
            continue
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and d != "build")
            for fn in sorted(filenames):
                if not fn.endswith(SOURCE_EXT):
                    continue
                path = os.path.relpath(os.path.join(dirpath, fn), ROOT)
                src = unit_of(path, all_units)
                if src is None:
                    continue
                # Benchmarks are test code too: they may borrow the tests' fixtures.
                is_test = "/tests/" in "/" + path or "/fuzz/" in path or src.name in ("bench", "client/e2e")
                for no, line in enumerate(read(path).splitlines(), 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    header = m.group(1)
                    why = None if is_test else transport_fault(path, header, carriers)
                    if why:
                        faults.append(f"{path}:{no}: {why}")
                    dst = unit_of(header, all_units)
                    if dst is None:
                        continue
                    if not may_use(src, dst, is_test):
                        if f"{path}: {header}" in ALLOWED:
                            allowed_seen.add(f"{path}: {header}")
                            continue
                        why = "the core bridge" if dst.name == CLIENT_CORE_BRIDGE and dst.rank < src.rank else "above its floor"
                        faults.append(f"{path}:{no}: {src.name} includes {header} ({dst.name}), {why}")
                    elif "/tests/" in header and not is_test:
                        faults.append(f"{path}:{no}: {src.name} includes the test header {header}")
    return faults


CALL = re.compile(r"\b(talvane_library|talvane_client_library|target_link_libraries|add_library)\s*\(([^()]*(?:\$<[^>]*>[^()]*)*)\)", re.S)
SET = re.compile(r"\bset\(\s*(\w+)\s+([^()]*)\)", re.S)


def check_links(all_units):
    faults = []
    by_lib = {u.lib: u for u in all_units if u.lib}
    for u in all_units:
        if not u.cmake or not os.path.exists(os.path.join(ROOT, u.cmake)):
            continue
        text = re.sub(r"#[^\n]*", "", read(u.cmake))
        variables = {m.group(1): m.group(2) for m in SET.finditer(text)}
        for m in CALL.finditer(text):
            args = m.group(2)
            for _ in range(3):
                args = re.sub(r"\$\{(\w+)\}", lambda v: variables.get(v.group(1), ""), args)
            words = args.split()
            if not words or words[0] != u.lib:
                continue
            line = text[:m.start()].count("\n") + 1
            for w in words[1:]:
                dst = by_lib.get(w)
                if dst is None or dst is u:
                    continue
                if not may_use(u, dst, False):
                    faults.append(f"{u.cmake}:{line}: {u.lib} links {w} ({dst.name}), above its floor")
    return faults


def main():
    all_units = units()
    allowed_seen = set()
    faults = check_includes(all_units, allowed_seen) + check_links(all_units)
    faults += [f"{a}: on the allow-list but no longer a breach" for a in sorted(ALLOWED - allowed_seen)]
    for f in faults:
        print(f)
    if faults:
        print(f"check_layers: {len(faults)} breach(es) of the layer order")
        return 1
    print("check_layers: every include and link keeps to the layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
