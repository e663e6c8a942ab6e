#!/usr/bin/env python3
"""Figures of norba serve over the virtual receiver:

- the round trip of a get_state request through the service, beside the
  same state query called directly in a process that holds the receiver
  (libnorba over the virtual receiver, through ctypes);
- the wall time of a whole `norba info` process through a running service
  (the socket named, so the client opens no virtual receiver of its own);
- an idle service: its wake-ups per second and resident memory, with no
  receiver and no client (udev's device events only), and with one virtual
  receiver held by an idle worker.

Usage: bench/service_bench.py [BUILD_DIR] [ROUNDS]   (defaults: build beside
bench/, 2000)"""

import ctypes
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build"))
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
norba = os.path.join(build, "cli", "norba")
libnorba = os.path.join(build, "libnorba.so")
sim = os.path.join(build, "sim", "libnorba_sim.so")


def start_service(home, args, env_extra=None):
    """Starts norba serve and waits for its READY=1, as systemd does."""
    notify = os.path.join(home, "notify")
    ready = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    ready.bind(notify)
    env = {k: v for k, v in os.environ.items() if k != "XDG_STATE_HOME"}
    env.update(HOME=home, NOTIFY_SOCKET=notify, **(env_extra or {}))
    proc = subprocess.Popen([norba, *args, "serve"], env=env, stderr=subprocess.DEVNULL)
    ready.settimeout(20)
    while b"READY=1" not in ready.recv(256):
        pass
    ready.close()
    return proc


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def switches(pid):
    # Context switches: each wake-up of the process is one.
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"]), \
        int(fields["VmRSS"].split()[0])


def idle(proc, seconds=5.0):
    pids = [proc.pid, *children(proc.pid)]
    before = {p: switches(p)[0] for p in pids}
    time.sleep(seconds)
    after = {p: switches(p) for p in pids}
    wakeups = sum(after[p][0] - before[p] for p in pids) / seconds
    rss = {p: after[p][1] for p in pids}
    return wakeups, rss


def direct_get_state(home):
    """nb_get_state called in a process that opened the virtual receiver."""
    code = f"""
import ctypes, time, statistics
lib = ctypes.CDLL({libnorba!r})
lib.set_loglevel(0)
assert lib.nb_open_device(0x20A0, b"") >= 0
for _ in range(100): lib.nb_get_state()
t = []
for _ in range({rounds}):
    a = time.perf_counter(); lib.nb_get_state(); t.append(time.perf_counter() - a)
print(statistics.median(t) * 1e6)
"""
    env = dict(os.environ, HOME=home, LD_PRELOAD=sim, NORBA_SIM_STATE=os.path.join(home, "direct.state"),
               NORBA_SIM_PLUG="fw4.10")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


with tempfile.TemporaryDirectory() as home:
    sock = os.path.join(home, "norba.sock")
    service = start_service(home, ["--virtual", "--socket", sock])
    try:
        c = socket.socket(socket.AF_UNIX)
        c.connect(sock)

        def ask(i):
            # One send and the reply's line read in one piece, as a client
            # in any language does (no reading byte by byte).
            c.sendall(b'{"id":%d,"op":"get_state"}\n' % i)
            data = c.recv(65536)
            while not data.endswith(b"\n"):
                data += c.recv(65536)
            return data

        for i in range(100):
            ask(i)
        times = []
        for i in range(rounds):
            a = time.perf_counter()
            reply = ask(i)
            times.append(time.perf_counter() - a)
        assert json.loads(reply)["result"]["mode"] == "normal", reply
        through = statistics.median(times) * 1e6
        direct = direct_get_state(home)
        print(f"get_state: through the service {through:.1f} us, direct {direct:.1f} us, "
              f"the service adds {through - direct:.1f} us (median of {rounds})")

        env = dict(os.environ, HOME=home)
        walls = []
        for i in range(21):
            a = time.perf_counter()
            subprocess.run([norba, "--socket", sock, "info"], env=env, stdout=subprocess.DEVNULL, check=True)
            walls.append(time.perf_counter() - a)
        print(f"norba info through the service, whole process: {statistics.median(walls[1:]) * 1000:.1f} ms "
              f"wall (median of 20)")
        c.close()
        wake, rss = idle(service)
        print(f"idle with one virtual receiver: {wake:.2f} wake-ups/s, resident "
              + ", ".join(f"{kb / 1024:.1f} MiB" for kb in rss.values()) + " (service, worker)")
    finally:
        service.terminate()
        service.wait()

with tempfile.TemporaryDirectory() as home:
    sock = os.path.join(home, "norba.sock")
    service = start_service(home, ["--socket", sock])
    try:
        wake, rss = idle(service)
        procs = len(rss)
        print(f"idle with no receiver and no client: {wake:.2f} wake-ups/s over {procs} process(es), resident "
              + ", ".join(f"{kb / 1024:.1f} MiB" for kb in rss.values()))
    finally:
        service.terminate()
        service.wait()
