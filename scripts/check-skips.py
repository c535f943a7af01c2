#!/usr/bin/env python3
"""Fails when a test of a run skipped itself, unless it is a known skip.

Usage: check-skips.py JUNIT_XML [KNOWN_SKIPS_FILE]

JUNIT_XML is ctest's --output-junit report. KNOWN_SKIPS_FILE lists, one per
line, the names of the tests that may skip in that run ('#' starts a comment).
ctest counts a skip as a pass; this check is what makes a skip seen.
"""
import sys
import xml.etree.ElementTree as ET


def known_skips(path):
    names = set()
    if path:
        with open(path, encoding="utf-8") as f:
            for line in f:
                name = line.split("#", 1)[0].strip()
                if name:
                    names.add(name)
    return names


def skipped_tests(junit_path):
    root = ET.parse(junit_path).getroot()
    for case in root.iter("testcase"):
        if case.get("status") in ("notrun", "disabled") or case.find("skipped") is not None:
            skipped = case.find("skipped")
            why = skipped.get("message", "") if skipped is not None else case.get("status")
            out = case.findtext("system-out") or ""
            reason = next((l.strip() for l in out.splitlines() if "SKIPPED" in l or "skip" in l.lower()), why)
            yield case.get("name"), reason


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    allowed = known_skips(argv[2] if len(argv) == 3 else None)
    unexpected = [(n, r) for n, r in skipped_tests(argv[1]) if n not in allowed]
    seen = [n for n, _ in skipped_tests(argv[1])]
    for name in sorted(allowed - set(seen)):
        print(f"note: known skip {name} ran this time")
    if unexpected:
        print(f"{len(unexpected)} test(s) skipped themselves:")
        for name, reason in unexpected:
            print(f"  {name}: {reason}")
        return 1
    print(f"no unexpected skip ({len(seen)} known skip(s))")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
