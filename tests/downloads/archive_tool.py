#!/usr/bin/env python3
"""Builds hostile and damaged zip packages for the update-import tests.

    archive_tool.py add ZIP NAME TEXT          add a member NAME holding TEXT (any name, "../" too)
    archive_tool.py symlink ZIP NAME TARGET    add a symbolic-link member NAME pointing at TARGET
    archive_tool.py replace ZIP NAME TEXT      rewrite ZIP with member NAME holding TEXT instead
    archive_tool.py truncate FILE N            cut FILE to N bytes
    archive_tool.py bomb ZIP NAME MIB          add a member NAME of MIB MiB of zeros (deflated: about MIB KiB)
    archive_tool.py lie ZIP NAME MIB SIZE      like bomb, but the zip's headers declare SIZE bytes for it
"""
import struct
import sys
import zipfile


def add_zeros(path, name, mib):
    info = zipfile.ZipInfo(name)
    info.compress_type = zipfile.ZIP_DEFLATED
    chunk = bytes(1 << 20)
    with zipfile.ZipFile(path, "a") as z, z.open(info, "w", force_zip64=True) as f:
        for _ in range(mib):
            f.write(chunk)


def declare_size(path, name, size):
    """Rewrites the uncompressed size that the headers give for member name."""
    data = bytearray(open(path, "rb").read())
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(name)
    local = info.header_offset
    assert data[local:local + 4] == b"PK\x03\x04"
    struct.pack_into("<I", data, local + 22, size)
    central = data.find(b"PK\x01\x02")
    while central >= 0:
        name_len = struct.unpack_from("<H", data, central + 28)[0]
        if bytes(data[central + 46:central + 46 + name_len]) == name.encode():
            struct.pack_into("<I", data, central + 24, size)
            break
        central = data.find(b"PK\x01\x02", central + 4)
    open(path, "wb").write(bytes(data))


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
    elif cmd == "bomb":
        add_zeros(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif cmd == "lie":
        add_zeros(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        declare_size(sys.argv[2], sys.argv[3], int(sys.argv[5]))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
