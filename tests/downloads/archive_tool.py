#!/usr/bin/env python3
"""Builds hostile and damaged zip packages for the update-import tests.

    archive_tool.py add ZIP NAME TEXT          add a member NAME holding TEXT (any name, "../" too)
    archive_tool.py symlink ZIP NAME TARGET    add a symbolic-link member NAME pointing at TARGET
    archive_tool.py replace ZIP NAME TEXT      rewrite ZIP with member NAME holding TEXT instead
    archive_tool.py truncate FILE N            cut FILE to N bytes
"""
import sys
import zipfile


def main():
    cmd = sys.argv[1]
    if cmd == "add":
        with zipfile.ZipFile(sys.argv[2], "a") as z:
            z.writestr(sys.argv[3], sys.argv[4])
    elif cmd == "symlink":
        info = zipfile.ZipInfo(sys.argv[3])
        info.create_system = 3
        info.external_attr = (0o120777 << 16)
        with zipfile.ZipFile(sys.argv[2], "a") as z:
            z.writestr(info, sys.argv[4])
    elif cmd == "replace":
        src = sys.argv[2]
        with zipfile.ZipFile(src) as z:
            items = [(i, z.read(i.filename)) for i in z.infolist()]
        with zipfile.ZipFile(src, "w") as z:
            for info, data in items:
                if info.filename == sys.argv[3]:
                    data = sys.argv[4].encode()
                z.writestr(info, data)
    elif cmd == "truncate":
        with open(sys.argv[2], "r+b") as f:
            f.truncate(int(sys.argv[3]))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
