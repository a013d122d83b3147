#!/usr/bin/env python3
"""Fails when a test sleeps longer than 50 ms, other than to prove that nothing happens.

A test waits for a condition, not for time: a fixed sleep is either too short
on a loaded machine or wasted on an idle one. A sleep that shows that nothing
happens in a while says so with the word "proves" in a comment on its line
or right above it ("// proves that the helper does not end yet").

The sleeps read: std::this_thread::sleep_for, rt::Sleep, usleep, QTest::qWait,
QThread::sleep/msleep/usleep in C++, time.sleep in Python, sleep in shell
scripts and wait() in QML tests, each with a constant argument. C++ string
literals (fake programs written by a test) are not read.

Files that already held such sleeps stand in scripts/test_sleeps.txt with
their count; a count may only get smaller. --write-allowed rewrites the list
(only to lower it). --fixture FILE checks the reader: it must find exactly
the lines of FILE marked "// long sleep".
"""

import argparse
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
ALLOWED = os.path.join(ROOT, "scripts", "test_sleeps.txt")
LIMIT_MS = 50
SOURCE_EXT = (".cpp", ".hpp", ".h", ".cc", ".py", ".sh", ".qml", ".js")
SKIP_DIRS = {".git", "third_party_data", "node_modules"}

UNITS_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1000.0, "min": 60000.0, "h": 3600000.0}
CHRONO_MS = {"nanoseconds": 1e-6, "microseconds": 1e-3, "milliseconds": 1.0, "seconds": 1000.0,
             "minutes": 60000.0, "hours": 3600000.0}
NUMBER = r"[0-9][0-9'.]*"


def number(text):
    """A constant expression of numbers joined by * (50 * 1000), else None."""
    value = 1.0
    for part in text.split("*"):
        part = part.strip().replace("'", "")
        if not re.fullmatch(r"[0-9]+(\.[0-9]+)?", part):
            return None
        value *= float(part)
    return value


def duration_ms(arg):
    """Milliseconds of a chrono argument: 200ms, 1s, milliseconds(300), ..."""
    arg = arg.strip()
    m = re.fullmatch(r"(" + NUMBER + r")\s*(ns|us|ms|s|min|h)", arg)
    if m:
        n = number(m.group(1))
        return None if n is None else n * UNITS_MS[m.group(2)]
    m = re.fullmatch(r"(?:std::)?(?:chrono::)?(\w+)\s*\((.*)\)", arg)
    if m and m.group(1) in CHRONO_MS:
        n = number(m.group(2))
        return None if n is None else n * CHRONO_MS[m.group(1)]
    return None


def call_args(text, start):
    """The text between the parenthesis at start and its match."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return text[start + 1:i]
    return None


# (pattern whose last group ends at the opening parenthesis, how to read the argument)
CPP_CALLS = [
    (re.compile(r"\b(?:std::this_thread::)?sleep_for\s*\("), duration_ms),
    (re.compile(r"\brt::Sleep\s*\("), duration_ms),
    (re.compile(r"\busleep\s*\("), lambda a: None if number(a) is None else number(a) / 1000),
    (re.compile(r"\bQTest::qWait\s*\("), number),
    (re.compile(r"\bQThread::msleep\s*\("), number),
    (re.compile(r"\bQThread::sleep\s*\("), lambda a: None if number(a) is None else number(a) * 1000),
    (re.compile(r"\bQThread::usleep\s*\("), lambda a: None if number(a) is None else number(a) / 1000),
]


def blank(match):
    return re.sub(r"[^\n]", " ", match.group(0))


def strip_cpp(text):
    """Literals and comments as spaces (lines kept); comments kept apart."""
    text = re.sub(r'R"([^(\s]*)\(.*?\)\1"', blank, text, flags=re.S)
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"', blank, text, flags=re.S)


def sleeps(path, text):
    """(line, milliseconds) of every constant sleep in one file."""
    out = []
    if path.endswith((".cpp", ".hpp", ".h", ".cc")):
        code = strip_cpp(text)
        for pattern, read in CPP_CALLS:
            for m in pattern.finditer(code):
                args = call_args(code, m.end() - 1)
                ms = read(args) if args is not None else None
                if ms is not None:
                    out.append((code.count("\n", 0, m.start()) + 1, ms))
    elif path.endswith(".py"):
        for m in re.finditer(r"\btime\.sleep\s*\(\s*(" + NUMBER + r")\s*\)", text):
            out.append((text.count("\n", 0, m.start()) + 1, float(m.group(1)) * 1000))
    elif path.endswith(".sh"):
        for m in re.finditer(r"(?m)(?:^|[;&|(]\s*|\bthen\s+|\bdo\s+)sleep\s+(" + NUMBER + r")\b", text):
            out.append((text.count("\n", 0, m.start()) + 1, float(m.group(1)) * 1000))
    elif path.endswith((".qml", ".js")):
        for m in re.finditer(r"(?<![\w.])wait\s*\(\s*(" + NUMBER + r")\s*\)", text):
            out.append((text.count("\n", 0, m.start()) + 1, float(m.group(1))))
    return sorted(out)


def proves(lines, line):
    """The word "proves" in a comment on the line or in the comment lines
    right above it."""
    m = re.search(r"(//|#)(.*)$", lines[line - 1])
    if m and re.search(r"\bproves\b", m.group(2)):
        return True
    i = line - 2
    while i >= 0 and re.match(r"\s*(//|#)", lines[i]):
        if re.search(r"\bproves\b", lines[i]):
            return True
        i -= 1
    return False


def long_sleeps(path, text):
    lines = text.splitlines()
    return [(line, ms) for line, ms in sleeps(path, text) if ms > LIMIT_MS and not proves(lines, line)]


def is_test_file(rel):
    parts = rel.split(os.sep)
    return "tests" in parts[:-1] or rel.startswith(("testsupport" + os.sep, "client" + os.sep + "e2e" + os.sep))


def test_files():
    for dirpath, dirs, files in os.walk(ROOT):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for f in sorted(files):
            rel = os.path.relpath(os.path.join(dirpath, f), ROOT)
            if f.endswith(SOURCE_EXT) and is_test_file(rel) and not rel.startswith("scripts" + os.sep):
                yield rel


def read_allowed(path):
    allowed = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    count, file = line.split(" ", 1)
                    allowed[file] = int(count)
    return allowed


def check_fixture(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    want = {i + 1 for i, line in enumerate(text.splitlines()) if "// long sleep" in line}
    got = {line for line, _ in long_sleeps(path, text)}
    for line in sorted(want - got):
        print(f"{path}:{line}: not found")
    for line in sorted(got - want):
        print(f"{path}:{line}: found, but not marked")
    if want != got:
        return 1
    print(f"test sleeps: the {len(want)} marked lines of the fixture found, nothing else")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--allowed", default=ALLOWED)
    parser.add_argument("--write-allowed", action="store_true")
    parser.add_argument("--fixture")
    args = parser.parse_args()
    if args.fixture:
        return check_fixture(args.fixture)
    found = {}
    for rel in test_files():
        with open(os.path.join(ROOT, rel), encoding="utf-8", errors="replace") as f:
            hits = long_sleeps(rel, f.read())
        if hits:
            found[rel] = hits
    allowed = read_allowed(args.allowed)
    if args.write_allowed:
        grown = [f for f, hits in found.items() if allowed and len(hits) > allowed.get(f, 0)]
        for f in grown:
            print(f"{f}: {len(found[f])} long sleeps; the list may only shrink")
        if grown:
            return 1
        with open(args.allowed, "w", encoding="utf-8") as out:
            out.write("# Test files with sleeps over 50 ms that prove nothing, and how many;\n"
                      "# each count may only get smaller. Rewritten by\n"
                      "# scripts/check_test_sleeps.py --write-allowed.\n")
            for f in sorted(found):
                out.write(f"{len(found[f])} {f}\n")
        return 0
    faults = 0
    for f, hits in sorted(found.items()):
        bound = allowed.get(f, 0)
        if len(hits) > bound:
            for line, ms in hits:
                print(f"{f}:{line}: sleeps {ms:g} ms; wait for the condition instead, "
                      f"or say in a comment starting with \"proves\" what it shows does not happen")
            print(f"{f}: {len(hits)} long sleeps, {bound} allowed")
            faults += 1
        elif len(hits) < bound:
            print(f"{f}: down to {len(hits)} long sleeps from {bound}: lower its count in "
                  f"{os.path.relpath(args.allowed, ROOT)}")
            faults += 1
    for f in sorted(set(allowed) - set(found)):
        print(f"{f}: no long sleeps left (or gone): drop it from {os.path.relpath(args.allowed, ROOT)}")
        faults += 1
    if faults:
        print(f"check_test_sleeps: {faults} file(s) to mend", file=sys.stderr)
        return 1
    total = sum(len(h) for h in found.values())
    print(f"check_test_sleeps: {total} listed long sleeps in {len(found)} files, none added")
    return 0


if __name__ == "__main__":
    sys.exit(main())
