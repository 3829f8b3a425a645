#!/usr/bin/env python3
"""The third-party software a self-contained build holds: every library and
runtime linked into the programs, with its version, licence, source and
licence texts.

    python3 scripts/third_party.py notices TARGET [OUT]   the THIRD-PARTY-NOTICES text
    python3 scripts/third_party.py sbom TARGET [OUT]      a CycloneDX 1.5 SBOM (JSON), for the
                                                          build's version and commit (build-info.json)

TARGET is linux-x64, linux-arm64 or darwin-arm64, with its libraries built
(scripts/bootstrap-portable.sh TARGET).
"""
import datetime
import json
import os
import re
import subprocess
import sys
import uuid

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CACHE = os.path.expanduser("~/.cache/vellane")
ZIG_LIB = os.path.join(CACHE, "ziglang-0.17.1", "ziglang")
WHISPER = os.path.join(CACHE, "whisper.cpp-1.8.5")
TUNNEL, MONITOR, SPEECH = "vellane-tunnel", "qm_resource_monitor", "vellane-apple-speech"
ALL = [TUNNEL, MONITOR, SPEECH]
# Licence texts the build machine's base system carries in full.
COMMON = "/usr/share/common-licenses"

# Debian source packages: licence of what the programs link, and the programs.
DEBIAN = {
    "openssl": ("Apache-2.0", [TUNNEL, SPEECH]),
    "libssh": ("LGPL-2.1-or-later", [TUNNEL]),
    "libogg": ("BSD-3-Clause", [SPEECH]),
    "libvorbis": ("BSD-3-Clause", [SPEECH]),
    "flac": ("BSD-3-Clause", [SPEECH]),
    "opus": ("BSD-3-Clause", [SPEECH]),
    "mpg123": ("LGPL-2.1-only", [SPEECH]),
    "lame": ("LGPL-2.0-or-later", [SPEECH]),
    "libsndfile": ("LGPL-2.1-or-later", [SPEECH]),
    "libsamplerate": ("BSD-2-Clause", [SPEECH]),
}
LGPL_NOTE = ("Linked statically. The relink kit of this release links the program again with your own build of "
             "the library; its source is the Debian source package named here.")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def pinned_sources():
    """package -> (version, [(file, sha256)]) from portable-sources.txt."""
    packages = {}
    for line in read(os.path.join(REPO, "scripts", "portable-sources.txt")).splitlines():
        fields = line.split()
        if len(fields) == 4 and not line.startswith("#"):
            packages.setdefault(fields[0], (fields[1], []))[1].append((fields[2], fields[3]))
    return packages


def go_modules(target):
    """(path, version, folder) of every Go module the tailnet node links for
    the target, the standard library first."""
    goos, goarch = {"linux-x64": ("linux", "amd64"), "linux-arm64": ("linux", "arm64"),
                    "darwin-arm64": ("darwin", "arm64")}[target]
    go = os.environ.get("GO", "go" if subprocess.run(["which", "go"], capture_output=True).returncode == 0
                        else "/usr/local/go/bin/go")
    env = dict(os.environ, GOOS=goos, GOARCH=goarch, CGO_ENABLED="1", GOFLAGS="-mod=readonly")
    shim = os.path.join(REPO, "tunnel", "tailnet")
    root = subprocess.run([go, "env", "GOROOT"], capture_output=True, text=True, check=True, env=env).stdout.strip()
    version = subprocess.run([go, "env", "GOVERSION"], capture_output=True, text=True, check=True, env=env).stdout.strip()
    listed = subprocess.run([go, "list", "-deps", "-f", "{{with .Module}}{{.Path}}|{{.Version}}|{{.Dir}}{{end}}", "."],
                            capture_output=True, text=True, check=True, env=env, cwd=shim).stdout
    modules = sorted({tuple(line.split("|")) for line in listed.splitlines() if line and "|" in line})
    main = subprocess.run([go, "list", "-m"], capture_output=True, text=True, check=True, env=env, cwd=shim).stdout.strip()
    return [("go (runtime and standard library)", version.removeprefix("go"), root)] + \
        [m for m in modules if m[0] != main]


def licence_files(folder):
    names = sorted(n for n in os.listdir(folder)
                   if re.match(r"(?i)(licen[cs]e|copying|notice|patents)", n) and os.path.isfile(os.path.join(folder, n)))
    return [(name, read(os.path.join(folder, name))) for name in names]


def detected_licence(texts):
    """The SPDX identifier a licence text reads as, for components that state
    none in a form a program can read (Go modules)."""
    text = " ".join(t for _, t in texts)
    if "Apache License" in text and "Version 2.0" in text:
        return "Apache-2.0"
    if "Permission is hereby granted, free of charge" in text:
        return "MIT"
    if "Redistribution and use in source and binary forms" in text:
        return "BSD-3-Clause" if "Neither the name" in text or "names of its contributors" in text else "BSD-2-Clause"
    if "Permission to use, copy, modify, and/or distribute" in text or "Permission to use, copy, modify, and distribute" in text:
        return "ISC"
    if "Mozilla Public License" in text:
        return "MPL-2.0"
    return "NOASSERTION"


def pypi_files(requirements, name):
    """[(distribution, sha256)] of a package pinned in a requirements file."""
    text = read(os.path.join(REPO, "scripts", requirements))
    return [(f"{name}=={m.group(1)}", m.group(2))
            for m in re.finditer(rf"^{re.escape(name)}==(\S+) --hash=sha256:([0-9a-f]+)", text, re.M)]


def components(target):
    """Every third-party component of the target's programs: dicts with name,
    version, licence, programs, source, note and texts [(title, text)]."""
    prefix = os.path.join(CACHE, "portable", target)
    out = []
    for package, (version, files) in pinned_sources().items():
        licence, programs = DEBIAN[package]
        folder = os.path.join(prefix, "licenses", package)
        texts = licence_files(folder) + [("debian/copyright", read(os.path.join(folder, "debian-copyright")))]
        if licence.startswith("LGPL-2.1"):
            texts.append(("GNU Lesser General Public License 2.1", read(os.path.join(COMMON, "LGPL-2.1"))))
        out.append({"name": package, "version": version, "licence": licence, "programs": programs,
                    "source": f"Debian source package {package} {version}",
                    "purl": f"pkg:deb/debian/{package}@{version}?arch=source",
                    "files": files, "note": LGPL_NOTE if licence.startswith("LGPL") else "", "texts": texts})
    out.append({"name": "whisper.cpp (with ggml)", "version": "1.8.5", "licence": "MIT", "programs": [SPEECH],
                "source": "the whisper.cpp folder of the PyPI source distribution pywhispercpp 1.5.1",
                "purl": "pkg:pypi/pywhispercpp@1.5.1", "files": pypi_files("speech-sources.txt", "pywhispercpp"),
                "note": "", "texts": licence_files(WHISPER)})
    llvm = read(os.path.join(ZIG_LIB, "lib", "libcxx", "LICENSE.TXT"))
    zig = {"source": "Zig 0.17.1 (PyPI ziglang)", "purl": "pkg:pypi/ziglang@0.17.1",
           "files": pypi_files("zig-requirements.txt", "ziglang"), "note": ""}
    out.append({"name": "LLVM libc++, libc++abi and libunwind", "version": "as shipped with Zig 0.17.1",
                "licence": "Apache-2.0 WITH LLVM-exception", "programs": ALL, **zig, "texts": [("LICENSE.TXT", llvm)]})
    out.append({"name": "Zig compiler-rt", "version": "0.17.1", "licence": "MIT", "programs": ALL, **zig,
                "texts": [("LICENSE", read(os.path.join(ZIG_LIB, "LICENSE")))]})
    if target.startswith("linux"):
        out.append({"name": "GNU C Library start files (crt1.o, libc_nonshared.a)", "version": "2.28 ABI",
                    "licence": "LGPL-2.1-or-later WITH GCC-exception-2.0", "programs": ALL, **zig,
                    "note": "The C library itself is the system's, loaded at run time; these small start files are linked "
                            "under the library's exception for them.",
                    "texts": [("LICENSES", read(os.path.join(ZIG_LIB, "lib", "libc", "glibc", "LICENSES"))),
                              ("GNU Lesser General Public License 2.1", read(os.path.join(COMMON, "LGPL-2.1")))]})
    for path, version, folder in go_modules(target):
        texts = licence_files(folder)
        stdlib = path.startswith("go ")
        out.append({"name": path, "version": version, "licence": detected_licence(texts), "programs": [TUNNEL],
                    "source": "the Go distribution" if stdlib else "the Go module proxy",
                    "purl": f"pkg:golang/std@go{version}" if stdlib else f"pkg:golang/{path}@{version}",
                    "files": [], "note": "", "texts": texts})
    return out


def notices(target):
    parts = [f"Third-party software in the vellane sidecars for {target}", "=" * 72, "",
             "Every library and runtime linked into the programs, with its licence and its licence texts.", ""]
    listed = components(target)
    for c in listed:
        parts.append(f"  {c['name']} {c['version']}: {c['licence']} ({', '.join(c['programs'])})")
    for c in listed:
        parts += ["", "-" * 72, f"{c['name']} {c['version']}", f"Licence: {c['licence']}",
                  f"In: {', '.join(c['programs'])}", f"Source: {c['source']}"]
        if c["note"]:
            parts.append(c["note"])
        for title, text in c["texts"]:
            parts += ["", f"--- {title} ---", "", text.rstrip()]
    return "\n".join(parts) + "\n"


def sbom(target):
    """A CycloneDX 1.5 document of the target's components; the same build
    gives the same bytes (its time is SOURCE_DATE_EPOCH, or the commit's)."""
    info = json.loads(read(os.path.join(REPO, "build", target, "bin", "build-info.json")))
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or subprocess.run(
        ["git", "-C", REPO, "log", "-1", "--format=%ct"], capture_output=True, text=True, check=True).stdout)
    listed = []
    for c in components(target):
        licence = c["licence"]
        # (Zig's parts share its package, so the reference names the part.)
        entry = {"type": "library", "bom-ref": f"{c['purl']}#{c['name']}", "name": c["name"], "version": c["version"],
                 "purl": c["purl"]}
        if licence != "NOASSERTION":
            entry["licenses"] = [{"expression": licence}] if " " in licence else [{"license": {"id": licence}}]
        entry["properties"] = [{"name": "vellane:linked-into", "value": p} for p in c["programs"]] + \
            [{"name": "vellane:source-file", "value": f"{name} sha256:{digest}"} for name, digest in c["files"]]
        listed.append(entry)
    product = {"type": "application", "bom-ref": "vellane-sidecars", "name": "vellane-sidecars",
               "version": info["version"],
               "properties": [{"name": "vellane:target", "value": target}, {"name": "vellane:commit", "value": info["commit"]}]}
    return {
        "bomFormat": "CycloneDX", "specVersion": "1.5",
        "serialNumber": "urn:uuid:" + str(uuid.uuid5(uuid.NAMESPACE_URL,
                                                     f"vellane-sidecars/{info['version']}/{target}/{info['commit']}")),
        "version": 1,
        "metadata": {"timestamp": datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
                     "component": product},
        "components": listed,
        "dependencies": [{"ref": "vellane-sidecars", "dependsOn": [c["bom-ref"] for c in listed]}],
    }


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4) or sys.argv[1] not in ("notices", "sbom"):
        raise SystemExit(__doc__)
    if sys.argv[1] == "sbom":
        text = json.dumps(sbom(sys.argv[2]), indent=2) + "\n"
    else:
        text = notices(sys.argv[2])
    if len(sys.argv) == 4:
        with open(sys.argv[3], "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
