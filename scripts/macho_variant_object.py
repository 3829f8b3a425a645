#!/usr/bin/env python3
"""One object file of a whole static library for 64-bit Mach-O, whose
global symbols are renamed so that two builds of the library link side by
side (ggml's CPU backend for two kinds of x86-64 CPU): every member of the
archive, linked into one relocatable object by CC; then every global symbol
it defines gets PREFIX before its name, but those named by --rename, which
get the name given. Only names change: the symbols keep their places, and
what refers to them refers to them still.

    python3 scripts/macho_variant_object.py CC ARCHIVE OUT [--prefix PREFIX] [--rename OLD=NEW]...

(On ELF the same is done with ld -r and objcopy, which cannot rename for Mach-O.)
"""
import argparse
import os
import struct
import subprocess
import tempfile

from macho_section import load_commands

LC_SYMTAB = 0x2
N_EXT, N_TYPE, N_UNDF = 0x01, 0x0E, 0x0


def rename(data, prefix, renamed):
    data = bytearray(data)
    symtab = next((at for cmd, at in load_commands(data) if cmd == LC_SYMTAB), None)
    if symtab is None:
        raise SystemExit("no symbol table")
    symoff, nsyms, stroff, strsize = struct.unpack_from("<4I", data, symtab + 8)
    strings = bytearray(data[stroff:stroff + strsize])
    left = set(renamed)
    for i in range(nsyms):
        entry = symoff + i * 16
        strx, kind = struct.unpack_from("<IB", data, entry)
        if not kind & N_EXT or kind & N_TYPE == N_UNDF:
            continue
        name = bytes(strings[strx:strings.index(0, strx)]).decode()
        new = renamed.get(name, prefix + name if prefix else None)
        left.discard(name)
        if new is not None:
            struct.pack_into("<I", data, entry, len(strings))
            strings += new.encode() + b"\0"
    if left:
        raise SystemExit(f"not defined here: {', '.join(sorted(left))}")
    # The grown string table goes at the end of the file.
    data += b"\0" * (-len(data) % 8)
    struct.pack_into("<2I", data, symtab + 16, len(data), len(strings))
    return bytes(data + strings)


def members(archive):
    """(name, bytes) of each member of an ar archive (BSD or GNU names),
    its symbol index left out. Members may share a name."""
    data = open(archive, "rb").read()
    if not data.startswith(b"!<arch>\n"):
        raise SystemExit(f"{archive} is not an archive")
    at = 8
    while at < len(data):
        name, size = data[at:at + 16].decode().strip(), int(data[at + 48:at + 58])
        body = data[at + 60:at + 60 + size]
        if name.startswith("#1/"):  # BSD: the name leads the body
            length = int(name[3:])
            name, body = body[:length].rstrip(b"\0").decode(), body[length:]
        if name not in ("__.SYMDEF", "__.SYMDEF SORTED", "/", "//"):
            yield name.rstrip("/"), body
        at += 60 + size + size % 2


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cc")
    parser.add_argument("archive")
    parser.add_argument("output")
    parser.add_argument("--prefix", default="")
    parser.add_argument("--rename", action="append", default=[], metavar="OLD=NEW")
    args = parser.parse_args()
    renamed = dict(pair.split("=", 1) for pair in args.rename)
    with tempfile.TemporaryDirectory() as scratch:
        objects = []
        for i, (name, body) in enumerate(members(args.archive)):
            objects.append(os.path.join(scratch, f"{i:04d}-{name}"))
            with open(objects[-1], "wb") as f:
                f.write(body)
        whole = os.path.join(scratch, "whole.o")
        subprocess.run([*args.cc.split(), "-r", "-o", whole, *objects], check=True)
        with open(whole, "rb") as f:
            data = f.read()
    with open(args.output, "wb") as f:
        f.write(rename(data, args.prefix, renamed))


if __name__ == "__main__":
    main()
