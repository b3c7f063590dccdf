#!/usr/bin/env python3
"""What refused one-time-code checks leave behind: a seed's resident memory
before and after CHECKS `POST /api/auth/otp/verify` with distinct targets of
TARGET_BYTES and a wrong code, for node builds side by side.

    bench/http/refused_codes.py NODE [NODE...]

NODE is a build directory or a tolvex-node program. Settings (environment):
CHECKS (40), TARGET_BYTES (4194304), PORT (18097). Prints each build's answers
by status and its VmRSS before the checks and a second after them.
"""
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from node_builds import node_path

CHECKS = int(os.environ.get("CHECKS", "40"))
TARGET_BYTES = int(os.environ.get("TARGET_BYTES", str(4 << 20)))
PORT = int(os.environ.get("PORT", "18097"))


def vm_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def check(target):
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    c.request("POST", "/api/auth/otp/verify", body=json.dumps({"target": target, "code": "000000"}),
              headers={"Content-Type": "application/json"})
    status = c.getresponse().status
    c.close()
    return status


def measure(node):
    data = tempfile.mkdtemp()
    proc = subprocess.Popen([node, "--seed", "--headless", "--port", str(PORT), "--data-dir", data],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(1)
        before = vm_rss_mib(proc.pid)
        statuses = {}
        for i in range(CHECKS):
            target = (f"{i:04d}" + "x" * TARGET_BYTES)[:TARGET_BYTES] + "@example.org"
            s = check(target)
            statuses[s] = statuses.get(s, 0) + 1
        time.sleep(1)
        print(f"{node}: answers {statuses}, VmRSS {before:.1f} MiB before, {vm_rss_mib(proc.pid):.1f} MiB after")
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    for arg in sys.argv[1:]:
        measure(node_path(arg))
