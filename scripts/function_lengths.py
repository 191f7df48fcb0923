#!/usr/bin/env python3
"""Lengths of the production C++ functions, longest first.

A function's length runs from the first line of its declaration to its closing
brace; lambdas and local classes inside a function count as part of it. The
reader follows braces after blanking comments, string, character and raw
string literals and preprocessor lines, and tells namespaces, classes,
initializers and member initializer lists from function bodies by what comes
before the brace.

  function_lengths.py [--top N] [--max LINES] [--allow FILE] [paths...]

With --max, every function longer than LINES that the allow list does not
name is reported and the exit status is 1. The allow list holds one
"path function" a line (# starts a comment); a listed function that is no
longer too long is reported so that its line goes with the fix.
"""

import argparse
import os
import re
import subprocess
import sys

ROOTS = ["apiclient", "cmd", "errors", "internal", "json", "jsvm", "logger", "pkg", "service"]
SOURCE = re.compile(r"\.(cpp|cc|cxx|h|hpp|hh|ipp|inc)$")
# Tests, their support headers, sample inputs of the checks, and the script
# libraries the build embeds are not production code.
NOT_PRODUCTION = re.compile(
    r"(_test\.cpp$|_test_support\.h$|_for_test\.h$|(^|/)test_?util\.h$|(^|/)testdata/|"
    r"(^|/)third[_-]?party/|(^|/)generated/|\.pb\.(h|cc)$|^jsvm/packages/|^bench/|^tests/)"
)

STRING_PREFIXES = {"L", "u", "U", "u8"}
RAW_PREFIXES = {"R", "LR", "uR", "UR", "u8R"}


def blank(text):
    """The text with comments, literals and preprocessor lines blanked.

    Literals keep their quotes ("" and ''), everything removed becomes spaces,
    and newlines stay so that line numbers hold."""
    out = []
    i, n = 0, len(text)
    line_start = True

    def keep_newlines(s):
        return "".join("\n" if ch == "\n" else " " for ch in s)

    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            # A directive runs to the end of its line, continuations included.
            j = i
            while j < n:
                if text[j] == "\n" and text[j - 1] != "\\":
                    break
                j += 1
            out.append(keep_newlines(text[i:j]))
            i = j
            continue
        line_start = False
        if c == "\n":
            out.append(c)
            line_start = True
            i += 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            # A line comment ending in a backslash goes on to the next line.
            while j < n and text[j - 1] == "\\":
                k = text.find("\n", j + 1)
                j = n if k < 0 else k
            out.append(keep_newlines(text[i:j]))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(keep_newlines(text[i:j]))
            i = j
        elif c.isalpha() or c == "_":
            j = i
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            word = text[i:j]
            if j < n and text[j] == '"' and word in RAW_PREFIXES:
                k = text.find("(", j)
                delim = text[j + 1:k]
                end = text.find(")" + delim + '"', k)
                end = n if end < 0 else end + len(delim) + 2
                out.append(word + '"' + keep_newlines(text[j + 1:end - 1]) + '"')
                i = end
            elif j < n and text[j] in "\"'" and word in STRING_PREFIXES:
                out.append(word)
                i = j
            else:
                out.append(word)
                i = j
        elif c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            # A number, digit separators (1'000) and exponents (1e+5) included.
            j = i + 1
            while j < n:
                ch = text[j]
                if ch in "eEpP" and j + 1 < n and text[j + 1] in "+-":
                    j += 2
                elif ch.isalnum() or ch in "._" or (ch == "'" and j + 1 < n and text[j + 1].isalnum()):
                    j += 1
                else:
                    break
            out.append(text[i:j])
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j, n - 1)
            out.append(c + keep_newlines(text[i + 1:j]) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(s, i):
    """Index of the bracket closing the one at s[i] (the end of s if none)."""
    open_c = s[i]
    close_c = {"{": "}", "(": ")", "[": "]"}[open_c]
    depth = 0
    for j in range(i, len(s)):
        if s[j] == open_c:
            depth += 1
        elif s[j] == close_c:
            depth -= 1
            if depth == 0:
                return j
    return len(s) - 1


def strip_templates(h):
    """The declaration without its leading template<...> heads."""
    while True:
        m = re.match(r"\s*template\s*<", h)
        if not m:
            return h
        depth, j = 0, m.end() - 1
        while j < len(h):
            if h[j] == "<":
                depth += 1
            elif h[j] == ">":
                depth -= 1
                if depth == 0:
                    break
            j += 1
        h = h[j + 1:]


def top_level(h):
    """h with every bracketed group blanked, so that only depth 0 shows."""
    out, depth = [], 0
    for ch in h:
        if ch in "([{":
            depth += 1
            out.append(ch if depth == 1 else " ")
        elif ch in ")]}":
            out.append(ch if depth == 1 else " ")
            depth -= 1
        else:
            out.append(" " if depth else ch)
    return "".join(out)


def first_call_paren(flat):
    """Index of the first '(' outside template arguments (-1 if none)."""
    angle = 0
    for j, ch in enumerate(flat):
        if ch == "<":
            angle += 1
        elif ch == ">" and angle and flat[j - 1] != "-":
            angle -= 1
        elif ch == "(" and not angle:
            return j
    return -1


OPERATOR = re.compile(r"\boperator\s*(\(\s*\)|\[\s*\]|[^\w\s(]+|\s\w[\w:<>]*)")


def classify(header):
    """What a brace after this declaration text opens, and the name it gives.

    'scope' (namespace, extern "C"), 'class', 'function', 'member' (a brace
    initializer in a constructor's initializer list) or 'other' (an
    initializer, an enum body)."""
    h = re.sub(r"\[\[.*?\]\]", " ", header, flags=re.S)
    h = re.sub(r"^\s*(public|private|protected)\s*:(?!:)", " ", h)
    h = strip_templates(h).strip()
    if re.search(r"\bnamespace\b", h) or re.search(r'\bextern\s*"\s*"\s*$', h):
        return "scope", None
    m = re.match(r"(?:typedef\s+)?(class|struct|union|enum)\b\s*(.*)", h, re.S)
    if m and not re.search(r"\)\s*(const\b|noexcept\b|override\b|final\b|->|$)", h):
        if m.group(1) == "enum":
            return "other", None
        rest = re.sub(r"\balignas\s*\([^)]*\)", " ", m.group(2))
        name = re.match(r"\s*([A-Za-z_][\w:]*)", rest)
        return "class", name.group(1) if name else "<anonymous>"
    ops = []

    def hide(mo):
        ops.append(mo.group(0))
        return "operator__%d" % (len(ops) - 1)

    h = OPERATOR.sub(hide, h)
    flat = top_level(h)
    if "=" in flat.replace("==", "  ").replace("!=", "  ").replace("<=", "  ").replace(">=", "  "):
        return "other", None
    paren = first_call_paren(flat)
    if paren < 0:
        return "other", None
    # A constructor's initializer list: after the parameters, a ':' that is
    # not '::'. A brace right after a name there initializes a member.
    close = flat.find(")", paren)
    tail = flat[close + 1:]
    if re.search(r"(?<!:):(?!:)", tail) and re.search(r"[\w>]\s*$", h):
        return "member", None
    m = re.search(r"((?:[A-Za-z_]\w*(?:<[^()]*?>)?\s*::\s*)*~?[A-Za-z_]\w*)\s*$", h[:paren])
    name = re.sub(r"\s+", "", m.group(1)) if m else "<unnamed>"
    name = re.sub(r"operator__(\d+)", lambda mo: re.sub(r"\s+", " ", ops[int(mo.group(1))]).strip(), name)
    return "function", name


def after_macros(s, start, i):
    """Where the declaration before s[i] begins once macro invocations that
    end without a semicolon (NAME(...) on lines of their own) are left out."""
    flat = top_level(s[start:i])
    for m in re.finditer(r"\)[ \t]*\n\s*(?=[A-Za-z_])", flat):
        if "(" in flat[m.end():] and not re.match(r"(const\s*)?(noexcept|requires)\b", flat[m.end():]):
            start_at = start + m.end()
            return after_macros(s, start_at, i)
    return start


def functions(text):
    """(name, first line, last line) of every function defined in text."""
    s = blank(text)
    found = []
    classes = []  # the scope stack: class names, or None for a namespace
    start = 0  # where the declaration before the next brace begins
    paren = 0
    i, n = 0, len(s)
    while i < n:
        c = s[i]
        if c == "(":
            paren += 1
        elif c == ")":
            paren -= 1
        elif c == ";" and paren <= 0:
            start, paren = i + 1, 0
        elif c == "{":
            if paren > 0:
                i = matching(s, i) + 1
                continue
            start = after_macros(s, start, i)
            kind, name = classify(s[start:i])
            if kind in ("scope", "class"):
                classes.append(name if kind == "class" else None)
                start = i + 1
            elif kind == "function":
                end = matching(s, i)
                first = start + len(s[start:i]) - len(s[start:i].lstrip())
                owner = "::".join(k for k in classes if k)
                full = owner + "::" + name if owner and "::" not in name else name
                found.append((full, s.count("\n", 0, first) + 1, s.count("\n", 0, end) + 1))
                i = end + 1
                start = i
                continue
            else:
                i = matching(s, i) + 1
                continue
        elif c == "}":
            if classes:
                classes.pop()
            start = i + 1
        elif c == ":" and paren <= 0 and re.search(r"\b(public|private|protected)\s*$", s[start:i]):
            start = i + 1
        i += 1
    return found


def production_files(root):
    listed = subprocess.run(["git", "-C", root, "ls-files", "--"] + ROOTS, capture_output=True, text=True)
    if listed.returncode == 0:
        names = listed.stdout.split()
    else:
        names = []
        for top in ROOTS:
            for d, _, files in os.walk(os.path.join(root, top)):
                names += [os.path.relpath(os.path.join(d, f), root) for f in files]
    return sorted(f for f in names if SOURCE.search(f) and not NOT_PRODUCTION.search(f))


def read_allow(path):
    allowed = set()
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    file, _, name = line.partition(" ")
                    allowed.add((file, name.strip()))
    return allowed


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--top", type=int, default=0, help="list only the N longest")
    ap.add_argument("--max", type=int, default=0, help="fail on functions longer than this")
    ap.add_argument("--allow", default=os.path.join(here, "function_lengths_allow.txt"),
                    help="functions --max lets through (path function, one a line)")
    ap.add_argument("paths", nargs="*", help="files to read instead of the production tree")
    args = ap.parse_args()

    files = args.paths or production_files(root)
    rows = []
    for f in files:
        with open(f if os.path.isabs(f) else os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
            for name, first, last in functions(fh.read()):
                rows.append((last - first + 1, f, first, name))
    rows.sort(key=lambda r: (-r[0], r[1], r[2]))

    if not args.max:
        for length, f, first, name in rows[: args.top or None]:
            print("%5d  %s:%d  %s" % (length, f, first, name))
        return 0

    allowed = read_allow(args.allow)
    fail = 0
    for length, f, first, name in rows:
        if length > args.max and (f, name) not in allowed:
            print("function length: %s:%d %s has %d lines (at most %d: name its steps as functions)"
                  % (f, first, name, length, args.max))
            fail = 1
    too_long = {(f, name) for length, f, _, name in rows if length > args.max}
    for f, name in sorted(allowed - too_long):
        print("function length: %s %s is no longer over %d lines: remove it from %s"
              % (f, name, args.max, os.path.relpath(args.allow, root)))
    return fail


if __name__ == "__main__":
    sys.exit(main())
