#!/usr/bin/env python3
"""Figures of the configuration page's front (norba serve --http) over a
virtual receiver with NORBA_SIM_LOOPBACK=1:

- the round trip of a get_state request over HTTP (one kept-alive
  connection), beside the same request on the service's socket;
- how long a transmission takes to come back to an event stream as its
  `capture` event (send over HTTP, the event on GET /api/events);
- the front's process at rest: its wake-ups per second and resident memory
  with one event stream open.

Usage: bench/web_bench.py [BUILD_DIR] [ROUNDS]   (defaults: build beside
bench/, 2000)"""

import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build"))
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
norba = os.path.join(build, "cli", "norba")


def figures(name, samples):
    samples.sort()
    print(f"{name}: median {statistics.median(samples) * 1e6:.0f} us, "
          f"p99 {samples[int(len(samples) * 0.99)] * 1e6:.0f} us ({len(samples)} rounds)")


def fronts_pid(service_pid):
    with open(f"/proc/{service_pid}/task/{service_pid}/children") as f:
        kids = [int(c) for c in f.read().split()]
    for pid in kids:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmd = f.read()
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                grandchildren = f.read().split()
        except OSError:
            grandchildren = []
        # The workers have the receivers; the fronts' process has threads.
        if len(os.listdir(f"/proc/{pid}/task")) > 2 and not grandchildren and cmd:
            return pid
    return None


def status(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    switches = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status") as f:
            t = dict(line.split(":", 1) for line in f if ":" in line)
        switches += int(t["voluntary_ctxt_switches"]) + int(t["nonvoluntary_ctxt_switches"])
    return switches, int(fields["VmRSS"].split()[0])


with tempfile.TemporaryDirectory() as home:
    sock = os.path.join(home, "norba.sock")
    notify = os.path.join(home, "notify")
    ready = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    ready.bind(notify)
    ready.settimeout(20)
    env = dict(os.environ, HOME=home, NOTIFY_SOCKET=notify, NORBA_SIM_LOOPBACK="1")
    proc = subprocess.Popen([norba, "--virtual", "--state", os.path.join(home, "v.state"), "serve", "--socket", sock,
                             "--http", "127.0.0.1:0"], env=env, stderr=subprocess.DEVNULL)
    while b"READY=1" not in ready.recv(256):
        pass
    url_file = os.path.join(home, "http.url")
    deadline = time.monotonic() + 20
    while not os.path.exists(url_file) and time.monotonic() < deadline:
        time.sleep(0.01)
    with open(url_file) as f:
        url = urllib.parse.urlsplit(f.read().strip())
    token = urllib.parse.parse_qs(url.query)["token"][0]
    headers = {"X-Norba-Token": token, "Content-Type": "application/json"}
    try:
        web = http.client.HTTPConnection(url.hostname, url.port)
        body = json.dumps({"op": "get_state"})
        samples = []
        for _ in range(rounds):
            t = time.perf_counter()
            web.request("POST", "/api/request", body, headers)
            reply = json.loads(web.getresponse().read())
            samples.append(time.perf_counter() - t)
            assert reply["exit_status"] == 0, reply
        figures("get_state over HTTP", samples)

        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(sock)
        lines = s.makefile("rb")
        samples = []
        for i in range(rounds):
            t = time.perf_counter()
            s.sendall(json.dumps({"id": i, "op": "get_state"}).encode() + b"\n")
            json.loads(lines.readline())
            samples.append(time.perf_counter() - t)
        figures("get_state on the socket", samples)

        stream = http.client.HTTPConnection(url.hostname, url.port)
        stream.request("GET", "/api/events", headers={"X-Norba-Token": token})
        events = stream.getresponse()
        events.readline()
        send = json.dumps({"op": "send", "protocol": "NEC", "address": 4, "command": 8})
        samples = []
        for _ in range(min(rounds, 100)):
            t = time.perf_counter()
            web.request("POST", "/api/request", send, headers)
            web.getresponse().read()
            while True:
                line = events.readline()
                if line.startswith(b"data:") and json.loads(line[5:])["event"] == "capture":
                    break
            samples.append(time.perf_counter() - t)
        figures("send over HTTP to its capture event on the stream", samples)

        pid = fronts_pid(proc.pid)
        if pid:
            before, _ = status(pid)
            time.sleep(10)
            after, rss = status(pid)
            print(f"fronts' process at rest with a stream open: {(after - before) / 10:.1f} wake-ups/s, "
                  f"{rss} KiB resident")
    finally:
        proc.terminate()
        proc.wait(timeout=20)
