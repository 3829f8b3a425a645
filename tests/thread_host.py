"""A host that starts a program from a worker thread which ends a second
later, as hosts in Java, .NET, Python, Go or a Node.js worker do; the host
lives on, holding the program's standard input, until it is killed. Prints
the program's pid.

    python3 thread_host.py PROGRAM ARGS...
"""
import subprocess
import sys
import threading
import time

started = []


def work():
    started.append(subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL))
    time.sleep(1)  # the program is well started when its thread ends


worker = threading.Thread(target=work)
worker.start()
worker.join()
print(started[0].pid, flush=True)
while True:
    time.sleep(3600)
