#!/usr/bin/env python3
"""Checks the code signature of a 64-bit Arm Mach-O executable the way a
Mac's kernel checks its pages: macOS on Apple silicon runs no arm64 program
whose pages do not hash to its signature's CodeDirectory (an ad-hoc
signature is enough). Nothing here needs a Mac.

    python3 scripts/macho_signature.py PROGRAM...
"""
import hashlib
import struct
import sys

from macho_section import load_commands

LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
HASHES = {1: hashlib.sha1, 2: hashlib.sha256}


def signature_blob(data):
    for cmd, at in load_commands(data):
        if cmd == LC_CODE_SIGNATURE:
            offset, length = struct.unpack_from("<2I", data, at + 8)
            return offset, data[offset:offset + length]
    raise ValueError("no code signature")


def check(path):
    """A description of the signature; raises ValueError when a page does not
    match it."""
    data = open(path, "rb").read()
    signed_at, blob = signature_blob(data)
    magic, _, count = struct.unpack_from(">3I", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        raise ValueError("the signature is not an embedded signature")
    for i in range(count):
        _, offset = struct.unpack_from(">2I", blob, 12 + i * 8)
        if struct.unpack_from(">I", blob, offset)[0] != CSMAGIC_CODEDIRECTORY:
            continue
        (_, _, version, flags, hash_offset, _, special_slots, code_slots, code_limit, hash_size, hash_type, _,
         page_shift) = struct.unpack_from(">7I2I4B", blob, offset)
        if hash_type not in HASHES:
            raise ValueError(f"unknown hash type {hash_type}")
        if code_limit != signed_at:
            raise ValueError(f"the signature covers {code_limit} bytes, the code before it is {signed_at}")
        page = 1 << page_shift
        for slot in range(code_slots):
            expected = blob[offset + hash_offset + slot * hash_size:offset + hash_offset + (slot + 1) * hash_size]
            actual = HASHES[hash_type](data[slot * page:min((slot + 1) * page, code_limit)]).digest()[:hash_size]
            if actual != expected:
                raise ValueError(f"page {slot} does not match the signature")
        kind = "ad hoc" if flags & 0x2 else "with an identity"
        return f"signed {kind} (version {version:#x}, {code_slots} pages of {page} bytes, {special_slots} special slots)"
    raise ValueError("the signature has no CodeDirectory")


if __name__ == "__main__":
    failed = False
    for program in sys.argv[1:]:
        try:
            print(f"{program}: {check(program)}")
        except ValueError as error:
            print(f"{program}: {error}", file=sys.stderr)
            failed = True
    sys.exit(1 if failed else 0)
