#!/usr/bin/env python3
"""Prints the build identity a program carries (version, commit, target), read
from its ELF note or Mach-O section without running it:

    python3 scripts/build_info.py PROGRAM
"""
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import macho_section  # noqa: E402


def elf_section(data, wanted):
    """The bytes of the section named `wanted` of a 64-bit little-endian ELF file."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise SystemExit("not a 64-bit little-endian ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<3H", data, 0x3A)

    def header(i):
        name, _, _, _, offset, size = struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
        return name, offset, size

    _, names_at, _ = header(shstrndx)
    for i in range(shnum):
        name, offset, size = header(i)
        if data[names_at + name:data.index(b"\0", names_at + name)] == wanted.encode():
            return data[offset:offset + size]
    raise SystemExit(f"no section {wanted}")


def elf_note(data):
    note = elf_section(data, ".note.vellane.build")
    namesz, descsz, _ = struct.unpack_from("<3I", note, 0)
    text = 12 + (namesz + 3) // 4 * 4
    return note[text:text + descsz]


def identity(path):
    data = open(path, "rb").read()
    raw = elf_note(data) if data[:4] == b"\x7fELF" else macho_section.section(data, "__TEXT", "__vellane_build")
    return json.loads(raw.rstrip(b"\0"))


if __name__ == "__main__":
    print(json.dumps(identity(sys.argv[1])))
