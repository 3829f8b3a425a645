"""The release's version, as targets.txt gives it (the programs report it)."""
import os
import re

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "targets.txt"), encoding="utf-8") as _list:
    VERSION = re.search(r"^version (\S+)", _list.read(), re.M)[1]
