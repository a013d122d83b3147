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
passed over.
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

MATCHER = (
    'cxxBindTemporaryExpr(anyOf(has(initListExpr()), has(lambdaExpr())), forCallable(decl().bind("f")), '
    'anyOf(hasAncestor(coawaitExpr(forCallable(equalsBoundNode("f")))), '
    'hasAncestor(exprWithCleanups(forCallable(equalsBoundNode("f")), '
    'hasDescendant(coawaitExpr(forCallable(equalsBoundNode("f")))))), '
    'hasAncestor(coreturnStmt(forCallable(equalsBoundNode("f")), '
    'hasDescendant(coawaitExpr(forCallable(equalsBoundNode("f")))))), '
    'hasAncestor(declStmt(forCallable(equalsBoundNode("f")), '
    'hasDescendant(coawaitExpr(forCallable(equalsBoundNode("f"))))))))'
)
# g++ options clang does not take.
GCC_ONLY = ["-fno-fat-lto-objects", "-flto=auto", "-Wno-tsan", "-ftree-sra"]


def clang_query():
    for name in ("clang-query-14", "clang-query"):
        if shutil.which(name):
            return name
    sys.exit("check_coawait_temporaries: clang-query not found (Debian package clang-tools-14)")


def main():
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
            if re.search(r"/(tests|fuzz|bench|testsupport)/|_tests_\d+\.cpp$|pch\.cpp$|^" + re.escape(source) + r"/bench/", f):
                continue
            # Of the build's own files only the unity batches hold our code; the
            # rest are generated from QML and resources.
            if f.startswith(build + "/") and "/batches/" not in f:
                continue
            cmd = e["command"].split(" ", 1)[1] if " " in e["command"] else ""
            cmd = cmd.replace("/usr/bin/ccache ", "")
            for flag in GCC_ONLY:
                cmd = cmd.replace(flag, "")
            cmd = re.sub(r"-include (\S+\.(hxx|hpp))", own_pch, cmd)
            e = dict(e, command="clang++-14 " + cmd + " -Wno-everything")
            units.append(e)
        json.dump(units, open(os.path.join(work, "compile_commands.json"), "w"))
        query = os.path.join(work, "query")
        open(query, "w").write("set output diag\nmatch " + MATCHER + "\n")
        tool = clang_query()

        def run(unit):
            p = subprocess.run([tool, "-p", work, "-f", query, unit["file"]], capture_output=True, text=True)
            return p.stdout + p.stderr

        found = set()
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
            for out in pool.map(run, units):
                for line in out.splitlines():
                    m = re.match(r'^(\S+?):(\d+):(\d+): note: "root" binds here', line)
                    if m:
                        found.add((os.path.normpath(m.group(1)), int(m.group(2)), int(m.group(3))))
        for path, line, col in sorted(found):
            text = open(path, errors="replace").read().splitlines()[line - 1].strip()
            print(f"{os.path.relpath(path, source)}:{line}:{col}: temporary destroyed twice by g++ 12 here: {text}")
        if found:
            print("Name the value in a statement of its own, or build it with a constructor (T() instead of T{}).")
            return 1
        print(f"co_await temporaries: {len(units)} units checked, none found")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
