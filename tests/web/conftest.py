"""A norba service with virtual receivers and its configuration page, and a
headless Chromium driven by Selenium to use the page as a person does."""

import os
import shutil
import socket
import subprocess
import time
import urllib.parse

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service as ChromeService

NORBA = os.environ.get("NORBA_CLI")
MKIMAGE = os.environ.get("NORBA_MKIMAGE")
CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("CHROMEDRIVER", "/usr/bin/chromedriver")

# A button of a code file the page offers to send.
CODES = """Filetype: IR signals file
Version: 1
#
name: Power
type: parsed
protocol: NEC
address: 04 00 00 00
command: 08 00 00 00
"""


def wait_for(condition, timeout=30, what="the condition"):
    """condition()'s first true value, tried until timeout seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


class Served:
    """A running `norba --virtual=MODELS serve --http 127.0.0.1:0`."""

    def __init__(self, directory, models, extra, env_extra):
        self.dir = directory
        self.sock = str(directory / "norba.sock")
        notify = str(directory / "notify")
        (directory / "codes").mkdir()
        (directory / "codes" / "tv.ir").write_text(CODES)
        ready = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        ready.bind(notify)
        ready.settimeout(60)
        env = {k: v for k, v in os.environ.items()
               if k != "LD_PRELOAD" and not k.startswith(("NORBA_SIM", "NORBA_SOCKET"))}
        env.update(HOME=str(directory), NOTIFY_SOCKET=notify, NORBA_SIM_LOOPBACK="1", **env_extra)
        self.err = open(directory / "serve.err", "w+b")
        self.proc = subprocess.Popen(
            [NORBA, f"--virtual={models}", "--state", str(directory / "virtual.state"), "serve",
             "--socket", self.sock, "--codes", str(directory / "codes"), *extra],
            env=env, stderr=self.err)
        try:
            while b"READY=1" not in ready.recv(4096):
                pass
        finally:
            ready.close()

    def page(self):
        """The URL the service wrote, with its token."""
        url_file = self.dir / "http.url"
        return wait_for(lambda: url_file.exists() and url_file.read_text().strip(), what="http.url")

    def log(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def stop(self):
        self.proc.terminate()
        assert self.proc.wait(timeout=60) == 0, self.log()
        # The fronts' process runs beside the service, which starts it again
        # when it dies: its end is in the log only.
        log = self.log()
        self.err.close()
        assert "the fronts ended" not in log and "Sanitizer" not in log, log


@pytest.fixture
def serve(tmp_path):
    """serve(models="fw4.10", *options, env={}): a Served, stopped after the
    test; env adds to its environment (NORBA_SIM_IDLE_REMOTE: nobody
    presses the remote's buttons)."""
    if not NORBA:
        pytest.skip("set NORBA_CLI to the norba command to start the service with")
    started = []

    def start(models="fw4.10", *extra, env=None):
        d = tmp_path / f"service-{len(started)}"
        d.mkdir()
        started.append(Served(d, models, extra or ("--http", "127.0.0.1:0"), env or {}))
        return started[-1]

    yield start
    for s in started:
        s.stop()


@pytest.fixture
def mkimage(tmp_path):
    """mkimage(name, *options): the path of a firmware image norba-mkimage writes."""
    tool = MKIMAGE or shutil.which("norba-mkimage")
    if not tool:
        pytest.skip("set NORBA_MKIMAGE to the norba-mkimage the tests make images with")

    def make(name, *options):
        path = tmp_path / name
        subprocess.run([tool, *options, str(path)], check=True, capture_output=True,
                       env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
        return path

    return make


@pytest.fixture(scope="session")
def chromium(tmp_path_factory):
    if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        pytest.skip("Chromium and its driver are not installed")
    downloads = tmp_path_factory.mktemp("downloads")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,2400", f"--user-data-dir={tmp_path_factory.mktemp('profile')}"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    driver = webdriver.Chrome(service=ChromeService(CHROMEDRIVER, env=env), options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    driver.downloads = downloads
    yield driver
    driver.quit()


@pytest.fixture
def browser(chromium):
    """The browser; the test fails when the page's JavaScript logged an error."""
    chromium.get_log("browser")
    yield chromium
    errors = [e for e in chromium.get_log("browser") if e["level"] == "SEVERE"]
    # Off the page before its service stops, whose stream would be retried.
    chromium.get("about:blank")
    assert errors == []


def origin_of(url):
    u = urllib.parse.urlsplit(url)
    return f"{u.scheme}://{u.netloc}"
