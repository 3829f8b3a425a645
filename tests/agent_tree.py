"""A process tree like a coding agent's, for the monitor's tests: a process
of many threads whose non-main threads start short-lived children all the
time, a pool that retires its workers and starts new ones (each new worker
starts children that live while it does), a child with thousands of
children of its own, and churn below it.

    python3 agent_tree.py CHILDREN
"""
import os
import subprocess
import sys
import threading
import time


def forking_thread(index):
    # Each thread starts its own children: the kernel lists them under the
    # thread, not under the process's main thread.
    while True:
        subprocess.Popen(["sleep", str(0.2 + (index % 5) * 0.1)]).wait()
        time.sleep(0.02)


def retiring_pool_slot():
    # One worker at a time, each replacing the one before: the process's
    # thread count stays as it was while its threads change.
    def worker():
        children = [subprocess.Popen(["sleep", "5"]) for _ in range(3)]
        time.sleep(1.5)
        for child in children:
            child.kill()
            child.wait()
    while True:
        thread = threading.Thread(target=worker, daemon=True)
        thread.start()
        thread.join()


def idle_thread():
    time.sleep(3600)


def main():
    count = int(sys.argv[1])
    many = subprocess.Popen(["/bin/sh", "-c", f'i=0; while [ $i -lt {count} ]; do sleep 600 & i=$((i+1)); done; '
                             'echo started; wait'], stdout=subprocess.PIPE)
    assert many.stdout.readline() == b"started\n"
    subprocess.Popen(["/bin/sh", "-c", "while :; do sh -c 'sleep 0.3 & sleep 0.1; wait' & sleep 0.05; done"])
    for i in range(8):
        threading.Thread(target=forking_thread, args=(i,), daemon=True).start()
    for _ in range(4):
        threading.Thread(target=retiring_pool_slot, daemon=True).start()
    for _ in range(12):
        threading.Thread(target=idle_thread, daemon=True).start()
    print("ready", flush=True)
    time.sleep(3600)


if __name__ == "__main__":
    main()
