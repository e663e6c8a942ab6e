#!/usr/bin/env python3
"""Prints the median wall and CPU time of `norba --virtual info` over RUNS
runs after one warm-up: two process starts (the re-execution that loads the
virtual receiver, then the command against a state file holding one learned
button), the CPU time of both as the kernel accounts it.

Usage: bench/virtual_info_time.py [BUILD_DIR] [RUNS]   (defaults: build
beside bench/, 10)"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
norba = os.path.join(build, "cli", "norba")

with tempfile.TemporaryDirectory() as home:
    env = {k: v for k, v in os.environ.items() if k != "XDG_STATE_HOME"}
    env["HOME"] = home

    def run(*args):
        start = time.perf_counter()
        proc = subprocess.Popen([norba, "--virtual", *args], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"norba --virtual {' '.join(args)} failed")
        return wall * 1000, (usage.ru_utime + usage.ru_stime) * 1000

    run("record", "vol_up")
    run("info")
    times = [run("info") for _ in range(runs)]
    wall = statistics.median(t[0] for t in times)
    cpu = statistics.median(t[1] for t in times)
    print(f"norba --virtual info: median of {runs} runs: {wall:.1f} ms wall, {cpu:.1f} ms CPU")
