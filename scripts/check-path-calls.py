#!/usr/bin/env python3
"""Lists every call by path to the file system in the root job's code and fails
on one that the allow-list does not keep.

Root reaches a place that another account can change only through a held
folder (core/held_place.*) or the one link rule (core/link_walk.*); a call that
names a path itself is kept only where the place is one that only root can
change, or where the path is the user's own choice read for them. Each such
call stands in the allow-list with its reason:

    <file> | <function> | <reason> | <call>

<file> is relative to the source tree, <function> the function around the
call ("<file scope>" outside one), <call> the call's text with its blanks
collapsed (no line numbers: they drift). Identical calls in one function share
one entry. Lines starting with "#" and blank lines are ignored.

The check fails on a call that has no entry, on an entry that matches no call
(the call went: drop the entry), on an entry whose reason is "TODO" and on
one whose reason starts with "GAP:" (a call known to reach by path a place
another account may change: it has to move to a held folder).

    check-path-calls.py             check the source tree
    check-path-calls.py --update    rewrite the allow-list: entries for new
                                    calls with reason TODO, entries that match
                                    no call dropped, reasons kept
    check-path-calls.py --list      print every call found
    --root DIR / --allow FILE / --folders A,B   another tree, list or folders
"""
import argparse
import re
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
FOLDERS = ["creation", "downloads", "drives", "core"]
# The held-place type and the link rule are the one way to the file system.
EXEMPT = re.compile(r"^core/(held_place|link_walk)\.[^/]+$")
SUFFIXES = {".cpp", ".cc", ".h", ".hpp"}

# C and POSIX calls that take a path (global or "::"-qualified; "std::" for
# the <cstdio> pair). Their *at forms count only when handed AT_FDCWD.
C_CALLS = ("open open64 fopen freopen creat mkstemp mkstemps mkostemp mkostemps mkdtemp mkdir mkfifo mknod "
           "rename unlink rmdir remove symlink link chmod chown lchown truncate opendir realpath stat lstat "
           "statfs statvfs access readlink utime utimes").split()
AT_CALLS = ("openat openat2 mkdirat mkfifoat mknodat renameat renameat2 unlinkat symlinkat linkat fchmodat "
            "fchownat fstatat newfstatat statx faccessat faccessat2 readlinkat utimensat name_to_handle_at").split()
# std::filesystem calls that reach the file system by a path.
FS_CALLS = ("exists is_regular_file is_directory is_symlink is_empty is_block_file is_character_file is_fifo "
            "is_socket is_other file_size hard_link_count status symlink_status create_directory "
            "create_directories create_symlink create_directory_symlink create_hard_link copy copy_file "
            "copy_symlink remove remove_all rename resize_file permissions last_write_time read_symlink "
            "canonical weakly_canonical equivalent space directory_iterator recursive_directory_iterator "
            "relative proximate").split()

CALL_RE = re.compile(
    r"(?P<c>(?<![\w.>:])(?:std::|::)?(?P<cname>%s)\s*\()"
    r"|(?P<at>(?<![\w.>])(?:::)?(?P<atname>%s)\s*\(\s*AT_FDCWD\b)"
    r"|(?P<fs>\b(?:std::filesystem|fs)::(?P<fsname>%s)\b\s*[({])"
    r"|(?P<stream>\b(?:std::)?(?:o|i)?fstream\b\s*(?:\w+\s*)?[({](?!\s*[)}]))"
    r"|(?P<member>(?:\.|->)\s*open\s*\()"
    % ("|".join(C_CALLS), "|".join(AT_CALLS), "|".join(FS_CALLS)))
# "std::" is taken only by the <cstdio> calls; std::remove of <algorithm> takes
# more than one argument.
STD_ONLY = {"remove": 1, "rename": 2}


def blank(text, keep_strings):
    """text with comments (and, unless keep_strings, literal contents and
    preprocessor lines) made blanks; every offset and line break stays."""
    out = list(text)
    i, n = 0, len(text)
    line_start = True

    def wipe(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if line_start and not keep_strings:
            m = re.match(r"[ \t]*#", text[i:i + 200])
            if m:
                j = i
                while j < n:
                    e = text.find("\n", j)
                    e = n if e < 0 else e
                    if e > 0 and text[e - 1] == "\\":
                        j = e + 1
                        continue
                    break
                # a comment that starts on the directive line still ends where it ends
                wipe(i, e)
                i = e
                continue
        line_start = False
        if c == "\n":
            line_start = True
            i += 1
        elif text.startswith("//", i):
            e = text.find("\n", i)
            e = n if e < 0 else e
            wipe(i, e)
            i = e
        elif text.startswith("/*", i):
            e = text.find("*/", i + 2)
            e = n if e < 0 else e + 2
            wipe(i, e)
            i = e
        elif c == "R" and text.startswith('"', i + 1) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            e = n if end < 0 else end + len(m.group(1)) + 2
            if not keep_strings:
                wipe(i + 2, e - 1)
            i = e
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            if not keep_strings:
                wipe(i + 1, j)
            i = j + 1
        else:
            i += 1
    return "".join(out)


def head_name(head, classes):
    """The function a body that follows head belongs to."""
    depth = 0
    for k, ch in enumerate(head):
        if ch in "<[":
            depth += 1
        elif ch in ">]":
            depth -= 1
        elif ch == "(" and depth <= 0:
            m = re.search(r"((?:[A-Za-z_~]\w*\s*::\s*)*(?:operator\s*\S+?|~?[A-Za-z_]\w*))\s*$", head[:k])
            if m:
                name = re.sub(r"\s+", "", m.group(1))
                return "::".join(classes + [name]) if classes and "::" not in name else name
            m = re.search(r"(\w+)\s*=\s*\[", head)
            return m.group(1) if m else "<lambda>"
    return None


def scopes(code):
    """For each offset a function name, as a list of (start, end, name)."""
    spans = []
    stack = []  # (kind, name, start)
    last_stop = 0
    for i, ch in enumerate(code):
        if ch in ";}":
            if ch == "}" and stack:
                kind, name, start = stack.pop()
                if kind == "function":
                    spans.append((start, i, name))
                if kind == "expr":
                    continue  # braces inside a head (a default argument "= {}") leave the head whole
            last_stop = i + 1
        elif ch == "{":
            head = code[last_stop:i]
            in_function = any(k == "function" for k, _, _ in stack)
            classes = [nm for k, nm, _ in stack if k == "class"]
            if not in_function and head.count("(") > head.count(")"):
                stack.append(("expr", None, i))
                continue
            if in_function:
                stack.append(("block", None, i))
            elif re.search(r"\bnamespace\b|\bextern\s*$", head) or re.fullmatch(r"\s*extern\s*\"?\s*", head):
                stack.append(("namespace", None, i))
            elif re.search(r"\b(class|struct|union)\s+(\w+)[^()]*$", head):
                stack.append(("class", re.search(r"\b(?:class|struct|union)\s+(\w+)[^()]*$", head).group(1), i))
            elif "(" in head and not re.search(r"\benum\b", head):
                name = head_name(head, classes)
                stack.append(("function", name or "<file scope>", i))
            else:
                stack.append(("block", None, i))
            last_stop = i + 1
    return spans


def args_end(text, open_at):
    depth = 0
    for k in range(open_at, len(text)):
        if text[k] in "({[":
            depth += 1
        elif text[k] in ")}]":
            depth -= 1
            if depth == 0:
                return k + 1
    return len(text)


def count_args(code, open_at, close_at):
    inner = code[open_at + 1:close_at - 1]
    if not inner.strip():
        return 0
    depth, count = 0, 1
    for ch in inner:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            count += 1
    return count


def normal(text):
    text = re.sub(r"\s+", " ", text).strip()
    text = re.sub(r"([(\[{]) ", r"\1", text)
    text = re.sub(r" ([)\]}])", r"\1", text)
    return text if len(text) <= 200 else text[:200] + "..."


def calls_in(path, rel):
    raw = path.read_text(encoding="utf-8", errors="replace")
    shown = blank(raw, keep_strings=True)
    code = blank(raw, keep_strings=False)
    spans = scopes(code)
    found = []
    for m in CALL_RE.finditer(code):
        start = m.start()
        paren = m.end() - 1 if not m.group("at") else code.index("(", m.end("atname"))
        if m.group("c"):
            name = m.group("cname")
            qualified = code[start:m.start("cname")]
            if qualified == "std::" and name not in STD_ONLY:
                continue
            end = args_end(code, paren)
            if name in STD_ONLY and count_args(code, paren, end) != STD_ONLY[name]:
                continue
            # a declaration or definition of a function of that name is no call
            before = code[max(0, start - 80):start]
            if re.search(r"\b(void|int|bool|auto|char|FILE|DIR|ssize_t)\s*\*?\s*$", before):
                continue
        else:
            end = args_end(code, paren)
            if m.group("fs"):
                inner = code[paren + 1:end - 1].strip()
                # an end iterator, or a test of a status that the inner call read
                if not inner or re.match(r"(std::filesystem|fs)::(symlink_)?status\s*\(", inner):
                    continue
        if m.group("member"):
            start = m.start() + code[m.start():].index("open")
        function = "<file scope>"
        for s, e, nm in spans:
            if s <= start < e:
                function = nm  # bodies do not nest here: a lambda belongs to its function
                break
        found.append((rel, function, normal(shown[start:end]), raw.count("\n", 0, start) + 1))
    return found


def scan(root, folders):
    found = []
    for folder in folders:
        base = root / folder
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            if EXEMPT.match(rel):
                continue
            found.extend(calls_in(path, rel))
    return found


def read_allow(path):
    entries = {}
    problems = []
    if not path.exists():
        return entries, problems
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        parts = line.split(" | ", 3)
        if len(parts) != 4 or not all(p.strip() for p in parts):
            problems.append("%s:%d: not <file> | <function> | <reason> | <call>: %s" % (path, number, line))
            continue
        file, function, reason, call = (p.strip() for p in parts)
        entries[(file, function, normal(call))] = reason
    return entries, problems


def write_allow(path, found, entries):
    keys = sorted({(f, fn, call) for f, fn, call, _ in found})
    lines = [
        "# Calls by path to the file system that the root job's code keeps, each with its reason",
        "# (scripts/check-path-calls.py checks this list; --update adds new calls as TODO).",
        "# <file> | <function> | <reason> | <call>",
    ]
    for key in keys:
        lines.append("%s | %s | %s | %s" % (key[0], key[1], entries.get(key, "TODO"), key[2]))
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", type=Path, default=SOURCE)
    parser.add_argument("--allow", type=Path)
    parser.add_argument("--folders", default=",".join(FOLDERS))
    parser.add_argument("--update", action="store_true")
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    allow = args.allow or args.root / "scripts/path-calls-allowed.txt"
    found = scan(args.root, [f for f in args.folders.split(",") if f])
    if args.list:
        for f, fn, call, line in found:
            print("%s:%d | %s | %s" % (f, line, fn, call))
        return 0
    entries, problems = read_allow(allow)
    if args.update:
        if problems:
            print("\n".join(problems), file=sys.stderr)
            return 1
        write_allow(allow, found, entries)
        print("%s: %d entries" % (allow, len({(f, fn, c) for f, fn, c, _ in found})))
        return 0
    keys = {(f, fn, call) for f, fn, call, _ in found}
    for f, fn, call, line in found:
        if (f, fn, call) not in entries:
            problems.append("%s:%d: a call by path that the allow-list does not keep (in %s): %s"
                            % (f, line, fn, call))
    for key, reason in sorted(entries.items()):
        if key not in keys:
            problems.append("%s: an entry that matches no call (drop it): %s | %s | %s" % (allow, *key))
        elif reason.upper() == "TODO":
            problems.append("%s: an entry without its reason: %s | %s | %s" % (allow, *key))
        elif reason.startswith("GAP:"):
            problems.append("%s: an entry that says the call still reaches by path a place another account may "
                            "change: %s | %s | %s" % (allow, *key))
    if problems:
        print("\n".join(problems), file=sys.stderr)
        print("Root reaches a place that another account can change only through core/held_place.h or "
              "core/link_walk.h; a call by path that stays needs its entry in %s with the reason it is safe."
              % allow, file=sys.stderr)
        return 1
    print("%d calls by path, every one kept in %s with its reason" % (len(keys), allow))
    return 0


if __name__ == "__main__":
    sys.exit(main())
