"""Runs each test body against the virtual receiver in a process of its own.

The virtual receiver (libnorba_sim.so) must be loaded ahead of the real USB
libraries, so this pytest process runs with it in LD_PRELOAD; it loads its
state once per process, so every body runs in a forked child whose state
file is new (NORBA_SIM_STATE, with NORBA_SIM_PLUG naming the model).
"""

import os
import pickle
import shutil
import subprocess
import sys
import traceback

import pytest

sys.path.insert(0, os.environ.get("NORBA_PYTHONPATH",
                                  os.path.join(os.path.dirname(__file__), "..", "..", "python")))


def pytest_configure(config):
    if "libnorba_sim" not in os.environ.get("LD_PRELOAD", ""):
        raise pytest.UsageError("run with LD_PRELOAD naming libnorba_sim.so (and NORBA_LIBRARY naming the "
                                "libnorba.so it goes with)")


@pytest.fixture
def virtual(tmp_path):
    """virtual(body, model="fw4.10"): body's result, run in a child with a
    new virtual receiver of model (an empty bus for model=""). A failure in
    body fails the test with the child's traceback."""
    runs = []

    def run(body, model="fw4.10"):
        runs.append(model)
        state = tmp_path / f"virtual-{len(runs)}.state"
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                os.environ["NORBA_SIM_STATE"] = str(state)
                os.environ["NORBA_SIM_PLUG"] = model
                outcome = ("ok", body())
            except BaseException:
                outcome = ("error", traceback.format_exc())
            try:
                data = pickle.dumps(outcome)
            except Exception:
                data = pickle.dumps(("error", "result not picklable:\n" + traceback.format_exc()))
            with os.fdopen(w, "wb") as f:
                f.write(data)
            os._exit(0)
        os.close(w)
        with os.fdopen(r, "rb") as f:
            data = f.read()
        _, status = os.waitpid(pid, 0)
        if not data:
            pytest.fail(f"the test process died (wait status {status})")
        outcome = pickle.loads(data)
        if outcome[0] == "error":
            pytest.fail("in the virtual receiver's process:\n" + outcome[1], pytrace=False)
        return outcome[1]

    return run


@pytest.fixture
def mkimage(tmp_path):
    """mkimage(name, *options): the path of a firmware image that the
    project's image generator (norba-mkimage: $NORBA_MKIMAGE, else on PATH)
    writes with options, e.g. ("--version", "4.10.1")."""
    tool = os.environ.get("NORBA_MKIMAGE") or shutil.which("norba-mkimage")
    if not tool:
        pytest.fail("set NORBA_MKIMAGE to the norba-mkimage the tests make images with", pytrace=False)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

    def make(name, *options):
        path = tmp_path / name
        subprocess.run([tool, *options, str(path)], check=True, env=env, capture_output=True)
        return path

    return make
