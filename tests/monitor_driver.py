"""A host-side driver for qm_resource_monitor: JSON lines in, events out."""
import json

from line_process import LineProcess


class Monitor(LineProcess):
    def __init__(self, binary, wrapper=(), **popen_args):
        """`wrapper`: a program that runs the monitor (`unshare --pid --fork`, say)."""
        super().__init__([*wrapper, binary], **popen_args)

    def send(self, **command):
        command.setdefault("version", 3)
        self.send_raw(json.dumps(command).encode() + b"\n")
