#!/usr/bin/env python3
"""Finds braced or lambda temporaries in a full expression that co_awaits.

g++ 12 destroys such a temporary twice when its type has a destructor: a
lambda that captures a shared_ptr, `Options{}` or a `= {}` default argument
passed to a coroutine. The second destruction drops a reference that another
owner still holds. The same value built by a constructor, `Options()`, or
named first in a statement of its own is destroyed once.

clang's AST matcher finds the pattern in every translation unit of the build
that is not a test: check_coawait_temporaries.py BUILD_DIR. The build must
have written compile_commands.json. Parts that clang 14 cannot read are
passed over; the check says how many units had such parts, and which.

check_coawait_temporaries.py --fixture FILE checks the matcher itself: it
must find exactly the lines of FILE marked "// destroyed twice".
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

# In the same function as the temporary, so that a lambda's own co_await does
# not count for the expression the lambda stands in.
_SAME = 'forCallable(equalsBoundNode("f"))'
_AWAIT = f"coawaitExpr({_SAME})"
MATCHER = (
    'cxxBindTemporaryExpr(anyOf(has(initListExpr()), has(lambdaExpr())), forCallable(decl().bind("f")), anyOf('
    f"hasAncestor({_AWAIT}), "
    + ", ".join(f"hasAncestor({full}({_SAME}, hasDescendant({_AWAIT})))"
                for full in ("exprWithCleanups", "coreturnStmt", "declStmt"))
    + "))"
)
# g++ options clang does not take.
GCC_ONLY = ["-fno-fat-lto-objects", "-flto=auto", "-Wno-tsan", "-ftree-sra"]


def clang_query():
    for name in ("clang-query-14", "clang-query"):
        if shutil.which(name):
            return name
    sys.exit("check_coawait_temporaries: clang-query not found (Debian package clang-tools-14)")


def found_in(out):
    """(path, line, column) of each match in clang-query's output."""
    found = set()
    for line in out.splitlines():
        m = re.match(r'^(\S+?):(\d+):(\d+): note: "root" binds here', line)
        if m:
            found.add((os.path.normpath(m.group(1)), int(m.group(2)), int(m.group(3))))
    return found


def unreadable(out):
    """Whether clang met an error in the unit, so that some of it went unread."""
    return re.search(r"^\S+:\d+:\d+: (fatal )?error: |^Error while processing ", out, re.M) is not None


def write_query(work):
    query = os.path.join(work, "query")
    with open(query, "w") as q:
        q.write("set output diag\nmatch " + MATCHER + "\n")
    return query


def check_fixture(path):
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with tempfile.TemporaryDirectory(prefix="coawait-fixture-") as work:
        p = subprocess.run([clang_query(), "-f", write_query(work), path, "--", "-std=c++20", "-I" + source],
                           capture_output=True, text=True)
    if " error: " in p.stdout + p.stderr:
        print(p.stdout + p.stderr)
        return 1
    got = {line for _, line, _ in found_in(p.stdout + p.stderr)}
    lines = open(path).read().splitlines()
    want = {i + 1 for i, text in enumerate(lines) if "// destroyed twice" in text}
    for line in sorted(want - got):
        print(f"{path}:{line}: not found: {lines[line - 1].strip()}")
    for line in sorted(got - want):
        print(f"{path}:{line}: found, but safe: {lines[line - 1].strip()}")
    if got != want:
        return 1
    print(f"co_await temporaries: the {len(want)} marked lines of the fixture found, nothing else")
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--fixture":
        return check_fixture(sys.argv[2])
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-check")
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    entries = json.load(open(os.path.join(build, "compile_commands.json")))
    work = tempfile.mkdtemp(prefix="coawait-check-")
    try:
        pch = {}

        def own_pch(m):
            # clang would try g++'s precompiled form beside the header; a copy has none.
            path = m.group(1)
            if path not in pch:
                pch[path] = os.path.join(work, hashlib.md5(path.encode()).hexdigest()[:12] + ".hxx")
                shutil.copy(path, pch[path])
            return "-include " + pch[path]

        units = []
        for e in entries:
            f = e["file"]
            if re.search(r"/(tests|fuzz|bench|testsupport)/|_tests_\d+\.cpp$|pch\.cpp$", f):
                continue
            # Of the build's own files only the unity batches hold our code; the
            # rest are generated from QML and resources.
            if f.startswith(build + "/") and "/batches/" not in f:
                continue
            cmd = e["command"].split(" ", 1)[1] if " " in e["command"] else ""
            for flag in GCC_ONLY:
                cmd = cmd.replace(flag, "")
            cmd = re.sub(r"-include (\S+\.(hxx|hpp))", own_pch, cmd)
            e = dict(e, command="clang++-14 " + cmd + " -Wno-everything")
            units.append(e)
        json.dump(units, open(os.path.join(work, "compile_commands.json"), "w"))
        query = write_query(work)
        tool = clang_query()

        def run(unit):
            p = subprocess.run([tool, "-p", work, "-f", query, unit["file"]], capture_output=True, text=True)
            return p.stdout + p.stderr

        found = set()
        unread = []
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
            for unit, out in zip(units, pool.map(run, units)):
                found |= found_in(out)
                if unreadable(out):
                    unread.append(os.path.relpath(unit["file"], source))
        for f in unread:
            print(f"co_await temporaries: clang could not read all of {f}; its unread parts were not checked")
        for path, line, col in sorted(found):
            text = open(path, errors="replace").read().splitlines()[line - 1].strip()
            print(f"{os.path.relpath(path, source)}:{line}:{col}: temporary destroyed twice by g++ 12 here: {text}")
        if found:
            print("Name the value in a statement of its own, or build it with a constructor (T() instead of T{}).")
            return 1
        print(f"co_await temporaries: {len(units)} units checked ({len(unread)} of them not wholly read), none found")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
