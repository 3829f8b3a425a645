"""A child program that speaks one JSON object per line on its standard
streams, driven from a test the way the host application drives it."""
import json
import queue
import subprocess
import threading


class LineProcess:
    def __init__(self, argv, **popen_args):
        popen_args.setdefault("stdin", subprocess.PIPE)
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen_args)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self._lines.put(raw)
        self._lines.put(None)

    def raw_line(self, timeout=20.0):
        """The next output line as bytes (None at the end of output)."""
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no output within {timeout} s") from None

    def event(self, timeout=20.0):
        raw = self.raw_line(timeout)
        assert raw is not None, "the program ended its output"
        assert raw.endswith(b"\n")
        return json.loads(raw)

    def no_event(self, within):
        try:
            raw = self._lines.get(timeout=within)
        except queue.Empty:
            return
        raise AssertionError(f"unexpected output: {raw!r}")

    def drain(self, quiet=0.3):
        """Skips output until none comes for `quiet` seconds."""
        while True:
            try:
                self._lines.get(timeout=quiet)
            except queue.Empty:
                return

    def send_raw(self, data: bytes):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def wait(self, timeout=20.0):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                if stream is not None:
                    stream.close()
            except OSError:
                pass
