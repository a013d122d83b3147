#!/usr/bin/env python3
"""Fails when a function in the watched folders is longer than the limit.

A function is counted from the first line of its signature to its closing
brace; lambdas and local classes count towards the function they are in.
Every function over the limit is printed with its file, line and length, and
the exit code is 1. With --list, every function's length is printed instead.

The functions that were already longer stand in scripts/long_functions.txt
with their length then; each may only get shorter. One that grew, a new one
over the limit, and an entry whose function got shorter or went (lower or
drop the entry: --write-allowed rewrites the list) fail the check.
"""

import argparse
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
WATCHED = ("core/kernel", "core/host", "client", "helper")
ALLOWED = os.path.join(ROOT, "scripts", "long_functions.txt")
SOURCE_EXT = (".cpp", ".hpp", ".h", ".cc")
LIMIT = 100

QUALIFIERS = {"const", "noexcept", "override", "final", "mutable", "volatile", "try", "&", "&&"}
SCOPE_KEYWORDS = ("namespace", "class", "struct", "union", "enum", "extern")


def blank(match):
    return re.sub(r"[^\n]", " ", match.group(0))


def strip(text):
    """Comments, literals and preprocessor lines as spaces, newlines kept."""
    text = re.sub(r'R"([^(\s]*)\(.*?\)\1"', blank, text, flags=re.S)
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
    text = pattern.sub(blank, text)
    # Digit separators (1'000) were read as a character literal's start above
    # only when unbalanced; preprocessor lines may continue with a backslash.
    return re.sub(r"(?m)^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", blank, text)


def without_template_prefix(header):
    h = header.lstrip()
    while h.startswith("template"):
        i = h.find("<")
        if i < 0:
            return h
        depth = 0
        for j in range(i, len(h)):
            if h[j] == "<":
                depth += 1
            elif h[j] == ">":
                depth -= 1
                if depth == 0:
                    h = h[j + 1:].lstrip()
                    break
        else:
            return h
    return h


def last_close_paren(header):
    depth = 0
    last = -1
    for i, c in enumerate(header):
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                last = i
    return last


def kind_of(header):
    """'function', 'scope' (its inside may hold functions) or 'init'."""
    h = without_template_prefix(header)
    first = re.match(r"[A-Za-z_]\w*", h)
    if first and first.group(0) in SCOPE_KEYWORDS:
        return "scope"
    if first and first.group(0) == "typedef":
        return "scope"
    close = last_close_paren(h)
    if close < 0:
        # "= {" initializers, designated aggregates and bare blocks.
        return "init"
    before = h[:h.find("(")]
    if "=" in before.replace("==", "").replace("operator=", ""):
        return "init"
    rest = h[close + 1:].strip()
    if not rest or rest.startswith("->"):
        return "function"
    if rest.startswith(":") and not rest.startswith("::"):
        # A constructor's initializer list: the body follows a closed one.
        return "function" if rest[-1] in ")}" else "init"
    words = re.findall(r"noexcept\s*\([^)]*\)|&&|&|[A-Za-z_]\w*|\S", rest)
    if all(w in QUALIFIERS or w.startswith("noexcept") for w in words):
        return "function"
    if rest.startswith("requires"):
        return "function"
    return "init"


def function_name(header):
    """The function's name; for a test macro its suite and case, which tell
    its bodies apart."""
    test = re.match(r"\s*((?:TYPED_)?TEST(?:_F|_P)?)\s*\(([^)]*)\)", header)
    if test:
        return test.group(1) + "(" + ", ".join(a.strip() for a in test.group(2).split(",")) + ")"
    name = re.findall(r"([~\w:]+|operator\s*\S+)\s*\(", header)
    return name[0] if name else "?"


def functions(text):
    """(name line, first line, last line) of every function in text."""
    code = strip(text)
    out = []
    stack = []  # kinds of the open braces outside function bodies
    header_start = 0
    i = 0
    n = len(code)
    while i < n:
        c = code[i]
        if c == "{":
            header = code[header_start:i]
            kind = kind_of(header) if not stack or stack[-1] == "scope" else "init"
            if kind == "function":
                depth, j = 0, i
                while j < n:
                    if code[j] == "{":
                        depth += 1
                    elif code[j] == "}":
                        depth -= 1
                        if depth == 0:
                            break
                    j += 1
                offset = len(header) - len(header.lstrip())
                first = code.count("\n", 0, header_start + offset) + 1
                last = code.count("\n", 0, j) + 1
                out.append((function_name(header), first, last))
                i = j + 1
                header_start = i
                continue
            stack.append(kind)
            if kind == "scope":
                header_start = i + 1
        elif c == "}":
            if stack:
                kind = stack.pop()
                if kind == "scope":
                    header_start = i + 1
        elif c == ";" and (not stack or stack[-1] == "scope"):
            header_start = i + 1
        i += 1
    return out


def sources(folders):
    for folder in folders:
        for dirpath, _, files in os.walk(os.path.join(ROOT, folder)):
            for f in sorted(files):
                if f.endswith(SOURCE_EXT):
                    yield os.path.relpath(os.path.join(dirpath, f), ROOT)


def long_functions(folders, limit):
    """{(path, name): length} of every function over the limit; a name that
    stands twice in a file is told apart by its place ("#2" ...)."""
    found = {}
    where = {}
    for path in sources(folders):
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        seen = {}
        for name, first, last in functions(text):
            seen[name] = seen.get(name, 0) + 1
            length = last - first + 1
            if length > limit:
                key = (path, name if seen[name] == 1 else f"{name}#{seen[name]}")
                found[key] = length
                where[key] = first
    return found, where


def read_allowed(path):
    allowed = {}
    if not os.path.exists(path):
        return allowed
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                length, file, name = line.split(" ", 2)
                allowed[(file, name)] = int(length)
    return allowed


def write_allowed(path, found):
    with open(path, "w", encoding="utf-8") as f:
        f.write("# Functions longer than the limit of scripts/check_function_length.py, with\n"
                "# their length; each may only get shorter. Rewritten by --write-allowed.\n")
        for (file, name), length in sorted(found.items()):
            f.write(f"{length} {file} {name}\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=int, default=LIMIT)
    parser.add_argument("--list", action="store_true", help="print every function's length")
    parser.add_argument("--allowed", default=ALLOWED, help="the list of functions that may only shrink")
    parser.add_argument("--write-allowed", action="store_true",
                        help="write today's long functions into the list (only to lower it)")
    parser.add_argument("folders", nargs="*", default=list(WATCHED))
    args = parser.parse_args()
    if args.list:
        for path in sources(args.folders):
            with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for name, first, last in functions(text):
                print(f"{last - first + 1:5d} {path}:{first} {name}")
        return 0
    found, where = long_functions(args.folders, args.limit)
    allowed = read_allowed(args.allowed)
    if args.write_allowed:
        grown = [k for k, n in found.items() if n > allowed.get(k, args.limit)]
        if grown and allowed:
            for k in grown:
                print(f"{k[0]}:{where[k]}: {k[1]} is {found[k]} lines; the list may only shrink")
            return 1
        write_allowed(args.allowed, found)
        return 0
    faults = 0
    for key, length in sorted(found.items()):
        bound = allowed.get(key)
        if bound is None:
            print(f"{key[0]}:{where[key]}: {key[1]} is {length} lines, over {args.limit}")
            faults += 1
        elif length > bound:
            print(f"{key[0]}:{where[key]}: {key[1]} is {length} lines, grown from {bound}")
            faults += 1
        elif length < bound:
            print(f"{key[0]}:{where[key]}: {key[1]} is down to {length} lines from {bound}: "
                  f"lower its entry in {os.path.relpath(args.allowed, ROOT)}")
            faults += 1
    watched = tuple(f.rstrip("/") + "/" for f in args.folders)
    for key in sorted(set(allowed) - set(found)):
        if key[0].startswith(watched):
            print(f"{key[0]}: {key[1]} is no longer over {args.limit} lines (or is gone): "
                  f"drop its entry from {os.path.relpath(args.allowed, ROOT)}")
            faults += 1
    if faults:
        print(f"check_function_length: {faults} function(s) to shorten or entries to mend", file=sys.stderr)
        return 1
    print(f"check_function_length: {len(found)} long function(s) of {', '.join(args.folders)}, none grown")
    return 0


if __name__ == "__main__":
    sys.exit(main())
