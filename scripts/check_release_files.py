#!/usr/bin/env python3
"""A release's files agree with each other. Run by check-release.sh.

    python3 scripts/check_release_files.py target SCRATCH NAME TARGET VERSION
        one target's files, unpacked side by side into SCRATCH: the archive's
        programs, LICENSE, THIRD-PARTY-NOTICES, SBOM and build-info.json, the
        programs' own build identity, the debug symbols, the relink kit and
        the npm package of the target
    python3 scripts/check_release_files.py models FOLDER ARCHIVE
        one models archive, unpacked into FOLDER: the models it should hold,
        their checksums, licences and SBOM
"""
import hashlib
import json
import os
import re
import sys
import zlib

import build_info
from targets import LGPL, MODEL_ARCHIVES, PROGRAMS


subject = "check-release"  # what a failure is of


def fail(what):
    raise SystemExit(f"{subject}: {what}")


def check_models(folder, archive):
    models = os.path.join(folder, "share", "vellane-speech", "models")
    sums = dict(reversed(line.split("  ")) for line in open(os.path.join(models, f"SHA256SUMS-{archive}")).read().splitlines())
    if sorted(sums) != sorted(MODEL_ARCHIVES[archive]) or \
            sorted(os.listdir(models)) != sorted([*sums, f"SHA256SUMS-{archive}"]):
        fail(f"the {archive} models archive holds {sorted(os.listdir(models))}")
    for model, digest in sums.items():
        with open(os.path.join(models, model), "rb") as f:
            if hashlib.file_digest(f, "sha256").hexdigest() != digest:
                fail(f"{model} does not match SHA256SUMS-{archive}")
    doc = os.path.join(folder, "share", "doc", f"vellane-speech-models-{archive}")
    notices = open(os.path.join(doc, "THIRD-PARTY-NOTICES")).read()
    sbom = json.load(open(os.path.join(doc, "sbom.cdx.json")))
    if sorted(h["content"] for c in sbom["components"] for h in c["hashes"]) != sorted(sums.values()):
        fail(f"the SBOM of the {archive} models does not list their hashes")
    for component in sbom["components"]:
        if component["licenses"] != [{"license": {"id": "MIT"}}] or f"{component['name']} " not in notices:
            fail(f"{component['name']} has no licence in the {archive} models archive")
    if notices.count("Permission is hereby granted, free of charge") < len(sums):
        fail(f"the {archive} models archive lacks its models' licence texts")
    print(f"check-release: the {archive} models: files, checksums, licences and SBOM agree")


if sys.argv[1] == "models":
    check_models(*sys.argv[2:])
    raise SystemExit(0)
scratch, name, target, version = sys.argv[2:]
subject = name
root = os.path.join(scratch, name)

for part in ("LICENSE", "THIRD-PARTY-NOTICES", "build-info.json", "sbom.cdx.json"):
    if not os.path.getsize(os.path.join(root, part)):
        fail(f"{part} is missing or empty")
info = json.load(open(os.path.join(root, "build-info.json")))
if (info["version"], info["target"]) != (version, target):
    fail(f"build-info.json is of {info['version']} {info['target']}")
notices = open(os.path.join(root, "THIRD-PARTY-NOTICES")).read()
sbom = json.load(open(os.path.join(root, "sbom.cdx.json")))
if sbom["bomFormat"] != "CycloneDX" or sbom["metadata"]["component"]["version"] != version:
    fail("the SBOM is not this release's")
for component in sbom["components"]:
    if f"  {component['name']} {component['version']}: " not in notices:
        fail(f"{component['name']} is in the SBOM but not in THIRD-PARTY-NOTICES")
for source in info["sources"]:
    if source["file"] != "PyPI" and not any(p["value"] == f"{source['file']} sha256:{source['sha256']}"
                                            for c in sbom["components"] for p in c.get("properties", [])):
        fail(f"{source['file']} of build-info.json is not in the SBOM")
for library in LGPL:
    if not re.search(rf"^  {library} \S+: LGPL-", notices, re.M):
        fail(f"the notices name no LGPL licence for {library}")
# Licences found below a module's top folder, several licences in one file,
# and nothing that merely has a licence-like name.
if "--- license_test.go ---" in notices:
    fail("the notices print a Go test file as a licence")
if "--- zstd/internal/xxhash/LICENSE.txt ---" not in notices:
    fail("the notices miss the licence of a package below its module's top folder")
by_name = {c["name"]: c for c in sbom["components"]}
expression = by_name.get("github.com/klauspost/compress", {}).get("licenses", [{}])[0].get("expression")
if expression != "BSD-3-Clause AND Apache-2.0 AND MIT":
    fail(f"github.com/klauspost/compress is licensed {expression!r} in the SBOM")
if not any(re.fullmatch(r"pkg:golang/stdlib@\d+\.\d+(\.\d+)?", c["purl"]) for c in sbom["components"]):
    fail("the SBOM names no Go standard library as pkg:golang/stdlib@VERSION")
if not re.fullmatch(r"\d+\.\d+\.\d+", by_name["LLVM libc++, libc++abi and libunwind"]["version"]):
    fail("the SBOM gives LLVM's runtime no version of its own")
# The tunnel serves no web page: the tailnet library's prebuilt web client
# (a script bundle and fonts under licences of their own) is not linked.
if b"web-client-prebuilt" in open(os.path.join(root, "bin", "vellane-tunnel"), "rb").read():
    fail("the tunnel links the tailnet library's web client")
manifest = json.load(open(os.path.join(scratch, f"npm-{target}", "package", "package.json")))
if manifest["name"] != f"@vellane/sidecars-{target}" or manifest["version"] != version:
    fail(f"the npm package is {manifest['name']} {manifest['version']}")
for program in PROGRAMS:
    path = os.path.join(root, "bin", program)
    if not os.access(path, os.X_OK):
        fail(f"bin/{program} is not an executable file")
    identity = build_info.identity(path)
    if {k: identity[k] for k in ("version", "commit", "target")} != {k: info[k] for k in ("version", "commit", "target")}:
        fail(f"{program} carries {identity}, build-info.json says {info}")
    packaged = os.path.join(scratch, f"npm-{target}", "package", "bin", program)
    if open(packaged, "rb").read() != open(path, "rb").read() or not os.access(packaged, os.X_OK):
        fail(f"the npm package's {program} is not the archive's")
    debug = os.path.join(scratch, f"{name}-debug", "bin", program)
    if target.startswith("darwin"):
        if not os.path.isdir(debug + ".dSYM"):
            fail(f"no debug symbols for {program}")
    else:
        # The program names its debug file and that file's CRC.
        section = build_info.elf_section(open(path, "rb").read(), ".gnu_debuglink")
        linked = section[:section.index(b"\0")].decode()
        crc = int.from_bytes(section[-4:], "little")
        if linked != program + ".debug" or zlib.crc32(open(debug + ".debug", "rb").read()) != crc:
            fail(f"{program}'s debug link does not name its debug file")
for program in (p for p, libraries in PROGRAMS.items() if set(libraries) & set(LGPL)):
    if not os.access(os.path.join(scratch, f"{name}-relink", program, "link.sh"), os.X_OK):
        fail(f"the relink kit has no link.sh for {program}")
print(f"check-release: {name}: checksums, licences, SBOM, build identity, debug symbols and npm package agree")
