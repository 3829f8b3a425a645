"""What the benchmarks do through a terminal: read until a marker, and time
keystroke round trips."""
import os
import select
import statistics
import time


def read_until(fd, marker, timeout=300):
    """Reads the terminal until `marker` shows; the number of bytes read."""
    total, tail = 0, b""
    deadline = time.time() + timeout
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    while marker not in tail:
        if not poller.poll(max(0, deadline - time.time()) * 1000):
            raise TimeoutError(marker)
        chunk = os.read(fd, 1 << 16)
        total += len(chunk)
        tail = (tail + chunk)[-64:]
    return total


def keystroke_round_trips(fd, keys):
    """Seconds from each keystroke to its echo, in a shell running `cat`."""
    os.write(fd, b"exec cat\n")
    time.sleep(1)
    os.read(fd, 1 << 16)
    samples = []
    for i in range(keys):
        key = b"abcdefghij"[i % 10:i % 10 + 1]
        start = time.perf_counter()
        os.write(fd, key)
        read_until(fd, key)
        samples.append(time.perf_counter() - start)
    return samples


def pct(samples, q):
    """The q-th percentile in milliseconds."""
    return statistics.quantiles(samples, n=100)[q - 1] * 1000
