"""Receiver through a running norba service: what each call returns or
raises is what it returns or raises with the receiver opened in the
process."""

import json
import os
import socket
import subprocess

import pytest

import norba

NORBA = os.environ.get("NORBA_CLI")
PRONTO = "0000 006D 0002 0000 0157 00AB 0015 0B5A"

pytestmark = pytest.mark.skipif(not NORBA, reason="set NORBA_CLI to the norba command to start the service with")


@pytest.fixture
def service(tmp_path):
    """service(model, **sim): (socket, state file) of a `norba
    --virtual=MODEL serve` with the virtual receiver's settings sim (such as
    NORBA_SIM_IDLE_REMOTE="1"), once it told its readiness as systemd is
    told."""
    started = []

    def start(model="fw4.10", **sim):
        n = len(started)
        sock, state, notify = (str(tmp_path / f"service-{n}.{x}") for x in ("sock", "state", "notify"))
        ready = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        ready.bind(notify)
        ready.settimeout(60)
        env = {k: v for k, v in os.environ.items()
               if k != "LD_PRELOAD" and not k.startswith(("NORBA_SIM", "NORBA_SOCKET"))}
        env.update(HOME=str(tmp_path), NOTIFY_SOCKET=notify, **sim)
        with open(tmp_path / f"service-{n}.err", "wb") as err:
            started.append(subprocess.Popen([NORBA, f"--virtual={model}", "--state", state, "serve", "--socket", sock],
                                            env=env, stderr=err))
        try:
            while b"READY=1" not in ready.recv(4096):
                pass
        finally:
            ready.close()
        return sock, state

    yield start
    for p in started:
        p.terminate()
        assert p.wait(timeout=60) == 0


def _outcome(call, rx):
    try:
        return ("ok", call(rx))
    except norba.NorbaError as e:
        return (type(e).__name__, e.code)


def _both(virtual, service, tmp_path, body, model="fw4.10"):
    """body(rx, directory) run on a fresh virtual receiver of model opened
    here and on another through a service: (direct, through the service).
    The direct side sees the service's socket too, and must not use it: it
    serves another state file."""
    sock, state = service(model)

    def side(through):
        def run():
            os.environ["NORBA_SOCKET"] = sock
            if through:
                os.environ["NORBA_SIM_STATE"] = state
            directory = tmp_path / ("service" if through else "direct")
            directory.mkdir()
            with norba.Receiver() as rx:
                assert (rx._svc is not None) == through
                return body(rx, directory)
        return run

    return virtual(side(False), model), virtual(side(True), model)


def test_calls_return_and_raise_the_same(virtual, service, tmp_path):
    calls = [
        lambda rx, d: (rx.state, rx.version, repr(rx)),
        lambda rx, d: rx.info(),
        lambda rx, d: rx.record("vol_up"),
        lambda rx, d: rx.record("a", long=True, wait=1),
        lambda rx, d: rx.record("no_such_key"),
        lambda rx, d: rx.keys(),
        lambda rx, d: (rx.get("rom-table", 2), rx.set("rom-table", True, 2), rx.get("rom-table", 2)),
        lambda rx, d: rx.get("sensitivity"),
        lambda rx, d: rx.set("noise-cancel", True),
        lambda rx, d: (rx.send_raw([9000, 4500, 560], gap=10, repeat=2), rx.send_pronto(PRONTO), rx.stop_send()),
        lambda rx, d: list(rx.capture(timeout=1, count=2)),
        lambda rx, d: (rx.save(d / "living-room.cfg"), (d / "living-room.cfg").read_bytes()),
        lambda rx, d: (rx.format(), rx.keys()),
        lambda rx, d: (rx.load(d / "living-room.cfg"), rx.keys()),
        lambda rx, d: ((d / "bad.cfg").write_bytes(b"not a configuration"), rx.load(d / "bad.cfg")),
        lambda rx, d: rx.load(d / "missing.cfg"),
        lambda rx, d: (rx.delete(wait=1), len(rx.keys())),
    ]

    def body(rx, d):
        return [_outcome(lambda r: call(r, d), rx) for call in calls]

    direct, through = _both(virtual, service, tmp_path, body)
    assert direct[4] == ("InvalidArgument", -22) and direct[7] == ("NotSupported", -12)
    assert len(direct[5][1]) == 2 and direct[13] == ("ok", (None, direct[5][1]))
    for i, (d, t) in enumerate(zip(direct, through)):
        assert (i, t) == (i, d)


def test_older_receiver_refuses_the_same(virtual, service, tmp_path):
    def body(rx, d):
        return [_outcome(call, rx) for call in (lambda r: r.record("a", long=True), lambda r: r.keys(),
                                                lambda r: r.info())]

    direct, through = _both(virtual, service, tmp_path, body, "fw4.2")
    assert direct[0] == ("NotSupported", -12)
    assert through == direct


def test_no_receiver_and_a_service_out_of_reach(virtual, service, tmp_path):
    sock, state = service()

    def body():
        os.environ["NORBA_SOCKET"] = sock
        os.environ["NORBA_SIM_STATE"] = state
        results = []
        for rx in (norba.Receiver(receiver="no-such-receiver"), norba.Receiver(direct=True)):
            with pytest.raises(norba.NorbaError) as e:
                rx.open()
            results.append((type(e.value).__name__, e.value.code, str(e.value)))
        # A user who may not open the socket (root may open any: this
        # process then gives up root for good, as its last step).
        if os.geteuid() == 0:
            os.setuid(65534)
        else:
            os.chmod(sock, 0)
        with pytest.raises(norba.NorbaError) as e:
            norba.Receiver().open()
        results.append((type(e.value).__name__, e.value.code, str(e.value)))
        return results

    unknown, direct, denied = virtual(body)
    assert unknown[:2] == ("NoReceiver", -19)
    assert direct[:2] == ("Failed", -1) and sock in direct[2]
    assert denied[:2] == ("Failed", -1) and sock in denied[2] and "plugdev" in denied[2]


def test_upgrade_through_the_service_tells_its_progress(virtual, service, mkimage):
    image = mkimage("firmware-4.10.1.bin", "--version", "4.10.1")
    sock, state = service("fw4.9")

    def body():
        os.environ["NORBA_SOCKET"] = sock
        os.environ["NORBA_SIM_STATE"] = state
        seen = []
        with norba.Receiver() as rx:
            rx.upgrade(image, progress=seen.append, timeout=10)
            return rx.state, rx.version, seen

    state_after, version, seen = virtual(body, "fw4.9")
    assert (state_after, version) == ("firmware", (4, 10, 1))
    assert seen[-1] == 100 and seen == sorted(seen) and len(seen) > 10


def test_errors_carry_the_library_result(virtual, service, tmp_path):
    """The error object's result is the library's code of the failure, and
    the binding raises by it; a refusal that is not the library's has none.
    The remote stays silent, so that every wait times out."""
    sock, state = service(NORBA_SIM_IDLE_REMOTE="1")
    cases = [
        # request, (code, exit status, result)
        ({"op": "record", "key": "a", "wait": 1}, ("failed", 1, -17)),
        ({"op": "capture", "timeout": 1}, ("failed", 1, -17)),
        ({"op": "get", "name": "sensitivity"}, ("usage", 2, -12)),
        ({"op": "delete", "key": "a"}, ("unsupported", 4, -12)),
        ({"op": "run", "argv": ["save", "out.cfg"], "files": [{"name": "out.cfg", "return": True, "writable": False}]},
         ("failed", 1, -6)),
        ({"op": "get", "name": "no-such-setting"}, ("usage", 2, None)),
        ({"op": "record", "key": "no_such_key"}, ("usage", 2, None)),
        ({"op": "run", "argv": ["load", "bad.cfg"], "files": [{"name": "bad.cfg", "data": "AAAA"}]},
         ("failed", 1, None)),
        ({"op": "info", "receiver": "no-such-receiver"}, ("no_receiver", None, None)),
    ]
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(sock)
        replies = s.makefile("rw")
        got = []
        for i, (request, _) in enumerate(cases):
            replies.write(json.dumps(dict(request, id=i)) + "\n")
            replies.flush()
            reply = {"event": None}
            while "event" in reply:
                reply = json.loads(replies.readline())
            e = reply["error"]
            got.append((e["code"], reply.get("exit_status"), e.get("result")))
    assert got == [want for _, want in cases]

    def body():
        os.environ["NORBA_SOCKET"] = sock
        os.environ["NORBA_SIM_STATE"] = state
        with norba.Receiver() as rx:
            return [_outcome(lambda r: r.record("a", wait=1), rx),
                    _outcome(lambda r: list(r.capture(timeout=1)), rx)]

    assert virtual(body) == [("Timeout", -17), ("Timeout", -17)]
