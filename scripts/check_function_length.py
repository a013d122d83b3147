#!/usr/bin/env python3
"""Fails when a function in the watched folders is longer than the limit.

A function is counted from the first line of its signature to its closing
brace; lambdas and local classes count towards the function they are in.
Every function over the limit is printed with its file, line and length, and
the exit code is 1. With --list, every function's length is printed instead.
"""

import argparse
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
WATCHED = ("core/kernel/transport/tls13",)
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
                name = re.findall(r"([~\w:]+|operator\s*\S+)\s*\(", header)
                out.append((name[0] if name else "?", first, last))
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=int, default=LIMIT)
    parser.add_argument("--list", action="store_true", help="print every function's length")
    parser.add_argument("folders", nargs="*", default=list(WATCHED))
    args = parser.parse_args()
    breaches = 0
    for path in sources(args.folders):
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for name, first, last in functions(text):
            length = last - first + 1
            if args.list:
                print(f"{length:5d} {path}:{first} {name}")
            elif length > args.limit:
                print(f"{path}:{first}: {name} is {length} lines, over {args.limit}")
                breaches += 1
    if breaches:
        print(f"check_function_length: {breaches} function(s) over {args.limit} lines", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
