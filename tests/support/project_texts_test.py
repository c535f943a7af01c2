#!/usr/bin/env python3
"""What the project's own texts say of it, against what they describe:

- the licence agreement names the controls its dialog shows (the tick box and
  the button, by their captions in core/ui/agreement.cpp);
- CONTRIBUTING.md names the build folder that scripts/build.sh builds into.
"""
import re
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent.parent
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


# The agreement dialog's captions, as its design gives them.
dialog = (SOURCE / "core/ui/agreement.cpp").read_text(encoding="utf-8")
captions = set(re.findall(r'DesignText\("tformlicense", "(?!tformlicense")[^"]+", "caption", "([^"]+)"\)', dialog))
check({"Understand and agree", "Ok"} <= captions, "agreement captions not found: %s" % sorted(captions))
licence = (SOURCE / "data/CFG/plain/license.txt").read_text(encoding="utf-8")
named = re.findall(r'"([^"]+)"', licence)
check(named, "the licence names no control of its dialog")
for name in named:
    check(name in captions, 'the licence names "%s", which its dialog does not show (it shows %s)'
          % (name, ", ".join('"%s"' % c for c in sorted(captions))))

# The build folder of the scripts, as CONTRIBUTING.md tells it.
build = (SOURCE / "scripts/build.sh").read_text(encoding="utf-8")
folder = re.search(r"cmake -S \. -B (\S+)", build)
check(folder, "scripts/build.sh names no build folder")
if folder:
    contributing = (SOURCE / "CONTRIBUTING.md").read_text(encoding="utf-8")
    check("`%s/`" % folder.group(1) in contributing,
          "CONTRIBUTING.md does not name `%s/`, the folder scripts/build.sh builds into" % folder.group(1))

for f in failures:
    print("FAIL: " + f)
print("%d checks failed" % len(failures) if failures else "all checks passed")
sys.exit(1 if failures else 0)
