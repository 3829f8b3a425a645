"""targets.txt, for the Python scripts: the release's version, the targets,
the programs and the Debian libraries each links, the models archives."""
import os
import re

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _records(kind):
    with open(os.path.join(REPO, "targets.txt"), encoding="utf-8") as f:
        return [line.split()[1:] for line in f if line.split()[:1] == [kind]]


VERSION = _records("version")[0][0]
# target -> {"zig", "goos", "goarch", "openssl", "host"}
TARGETS = {name: {"zig": zig, "goos": go.split("/")[0], "goarch": go.split("/")[1], "openssl": openssl, "host": host}
           for name, zig, go, openssl, host in _records("target")}
# program -> [Debian source package]
PROGRAMS = {fields[0]: fields[1:] for fields in _records("program")}
# Debian source package -> (SPDX licence, [static archive])
LIBRARIES = {fields[0]: (fields[1], fields[2:]) for fields in _records("library")}
# models archive -> [model file]
MODEL_ARCHIVES = {fields[0]: fields[1:] for fields in _records("models")}
# The libraries under the LGPL (a relink kit for each program that links one).
LGPL = [name for name, (licence, _) in LIBRARIES.items() if licence.startswith("LGPL-")]


def linked_into(library):
    """The programs that link a library."""
    return [program for program, libraries in PROGRAMS.items() if library in libraries]


ZIG_VERSION = re.search(r"^ziglang==(\S+)", open(os.path.join(REPO, "scripts", "zig-requirements.txt")).read(), re.M)[1]
