#!/usr/bin/env python3
"""Prints the bytes of one section of a 64-bit Mach-O object file as hex,
32 bytes a line.

    python3 scripts/macho_section.py OBJECT SEGMENT SECTION
"""
import struct
import sys

LC_SEGMENT_64 = 0x19


def load_commands(data):
    """(command, offset) of each load command of a 64-bit Mach-O file;
    ValueError when it is none."""
    magic, _, _, _, ncmds, _, _, _ = struct.unpack_from("<8I", data, 0)
    if magic != 0xFEEDFACF:
        raise ValueError("not a 64-bit Mach-O file")
    at = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<2I", data, at)
        yield cmd, at
        at += size


def section(data, segment, name):
    try:
        commands = list(load_commands(data))
    except ValueError as error:
        raise SystemExit(str(error)) from None
    for cmd, at in commands:
        if cmd == LC_SEGMENT_64:
            nsects = struct.unpack_from("<I", data, at + 64)[0]
            for i in range(nsects):
                s = at + 72 + i * 80
                sect, seg = (data[s:s + 16].rstrip(b"\0").decode(), data[s + 16:s + 32].rstrip(b"\0").decode())
                size_, offset = struct.unpack_from("<QI", data, s + 40)[0], struct.unpack_from("<I", data, s + 48)[0]
                if (seg, sect) == (segment, name):
                    return data[offset:offset + size_]
    raise SystemExit(f"no section {segment},{name}")


def main():
    obj, segment, name = sys.argv[1:4]
    raw = section(open(obj, "rb").read(), segment, name)
    for at in range(0, len(raw), 32):
        print(raw[at:at + 32].hex())


if __name__ == "__main__":
    main()
