"""The configuration page of `norba serve --http`, used in a headless
Chromium, and the guards of its HTTP server."""

import http.client
import json
import os
import stat
import urllib.parse

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from conftest import wait_for

ROUTES = [("GET", "/"), ("GET", "/app.js"), ("GET", "/style.css"), ("GET", "/api/events"), ("GET", "/api/codes"),
          ("GET", "/api/keynames"), ("GET", "/api/backups"), ("GET", "/api/backup?name=x"), ("POST", "/api/request"), ("POST", "/api/send-code"), ("POST", "/api/irfile"),
          ("POST", "/api/image"), ("GET", "/nothing")]


def split(url):
    u = urllib.parse.urlsplit(url)
    return u.hostname, u.port, urllib.parse.parse_qs(u.query)["token"][0]


def request(url, method, path, body=None, headers=None):
    host, port, _ = split(url)
    c = http.client.HTTPConnection(host, port, timeout=30)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read() if r.getheader("Content-Type") != "text/event-stream" else b""
    c.close()
    return r.status, data, r


def api(url, req, path="/api/request"):
    status, data, _ = request(url, "POST", path, json.dumps(req), {"X-Norba-Token": split(url)[2]})
    assert status == 200, data
    return json.loads(data)


# ---- the HTTP server ----

def test_every_route_needs_the_token_and_this_server_s_host(serve):
    s = serve()
    url = s.page()
    host, port, token = split(url)
    assert stat.S_IMODE(os.stat(s.dir / "http.url").st_mode) == 0o600
    assert s.log().count(token) == 1, "the token is printed once, in the start-up URL"
    for method, path in ROUTES:
        assert request(url, method, path)[0] == 401, path
        assert request(url, method, path, headers={"X-Norba-Token": "0" * len(token)})[0] == 401, path
        # A name that resolves here (DNS rebinding) is not this server.
        for bad_host in (f"attacker.example:{port}", f"{host}:{port + 1}", "localhost"):
            assert request(url, method, path, headers={"X-Norba-Token": token, "Host": bad_host})[0] == 403
    for good_host in (f"localhost:{port}", f"LOCALHOST:{port}", f"{host}:{port}"):
        assert request(url, "GET", "/app.js", headers={"X-Norba-Token": token, "Host": good_host})[0] == 200


def test_changes_need_the_header_and_the_same_origin(serve):
    url = serve().page()
    host, port, token = split(url)
    status, page, r = request(url, "GET", f"/?token={token}")
    assert status == 200 and token.encode() in page
    cookie = r.getheader("Set-Cookie").split(";")[0]
    assert "HttpOnly" in r.getheader("Set-Cookie") and "SameSite=Strict" in r.getheader("Set-Cookie")
    # The cookie alone reads, as the page's scripts and stream do ...
    assert request(url, "GET", "/app.js", headers={"Cookie": cookie})[0] == 200
    # ... but a form another site posts carries the cookie, never the header.
    body = json.dumps({"op": "send", "protocol": "NEC", "address": 4, "command": 8})
    assert request(url, "POST", "/api/request", body, {"Cookie": cookie})[0] == 403
    assert request(url, "POST", "/api/request", body,
                   {"Cookie": cookie, "X-Norba-Token": token, "Origin": "http://attacker.example"})[0] == 403
    assert request(url, "POST", "/api/request", body,
                   {"X-Norba-Token": token, "Origin": f"http://{host}:{port}"})[0] == 200


def test_the_api_face_answers_as_the_socket_does(serve):
    url = serve().page()
    token = split(url)[2]
    cases = [
        ("not json", {"id": None, "error": {"code": "bad_json"}}),
        ("[1]", {"id": None, "error": {"code": "bad_request"}}),
        (json.dumps({"id": 3, "op": "nope"}), {"id": 3, "error": {"code": "unknown_op"}}),
        (json.dumps({"id": "k", "op": "record", "key": "no_such_key"}), {"id": "k", "exit_status": 2}),
        (json.dumps({"id": 4, "op": "info", "receiver": "NB9999"}), {"id": 4, "error": {"code": "no_receiver"}}),
        (json.dumps({"id": 5, "op": "list"}), {"id": 5, "result": {"receivers": [{"id": "virtual-1"}]}}),
    ]
    for body, want in cases:
        status, data, _ = request(url, "POST", "/api/request", body, {"X-Norba-Token": token})
        got = json.loads(data)
        assert status == 200
        assert got["id"] == want["id"], body
        for k, v in want.items():
            if isinstance(v, dict) and "code" in v:
                assert got[k]["code"] == v["code"], (body, got)
            elif k == "result":
                assert got[k]["receivers"][0]["id"] == "virtual-1"
            else:
                assert got[k] == v, (body, got)
    # Bodies past one line of the API are refused unread.
    status, _, _ = request(url, "POST", "/api/request", b"x" * (1 << 20 | 1), {"X-Norba-Token": token})
    assert status == 413
    # A command line's output comes with its reply.
    reply = api(url, {"op": "run", "argv": ["--json", "keys"]})
    assert reply["exit_status"] == 0 and json.loads(reply["events"][0]["text"])["count"] == 0


def test_event_streams_are_bounded(serve):
    url = serve().page()
    host, port, token = split(url)
    streams = []
    try:
        for _ in range(16):
            c = http.client.HTTPConnection(host, port, timeout=10)
            c.request("GET", "/api/events", headers={"X-Norba-Token": token})
            r = c.getresponse()
            assert r.status == 200 and r.readline() == b": open\n"
            streams.append((c, r))
        assert request(url, "GET", "/api/events", headers={"X-Norba-Token": token})[0] == 429
        # Each stream hears what any client makes a receiver do.
        api(url, {"op": "send", "protocol": "NEC", "address": 4, "command": 8})
        for _, r in streams:
            line = r.readline()
            while not line.startswith(b"data:"):
                line = r.readline()
            assert json.loads(line[5:])["event"] == "sent"
    finally:
        for c, _ in streams:
            c.close()


def test_ir_files_of_a_capture_and_of_the_codes_directory(serve):
    url = serve().page()
    token = split(url)[2]
    status, data, _ = request(url, "GET", "/api/codes", headers={"X-Norba-Token": token})
    assert json.loads(data)["files"] == [{"file": "tv.ir", "buttons": ["Power"]}]
    reply = api(url, {"file": "tv.ir", "button": "Power"}, "/api/send-code")
    assert reply["exit_status"] == 0
    for name in ("../tv.ir", "/etc/passwd", "missing.ir"):
        assert api(url, {"file": name, "button": "Power"}, "/api/send-code")["error"]["code"] == "usage"

    def irfile(body):
        return request(url, "POST", "/api/irfile", json.dumps(body), {"X-Norba-Token": token})

    status, text, _ = irfile({"name": "Power", "frame": {"protocol": "NEC", "address": 4, "command": 8}})
    assert status == 200 and b"protocol: NEC" in text and b"address: 04 00 00 00" in text
    status, text, _ = irfile({"name": "Raw", "durations": [9000, 4500, 560]})
    assert status == 200 and b"data: 9000 4500 560" in text
    for bad in ({"name": "x", "durations": []}, {"name": "x", "durations": [1] * 1025},
                {"name": "x", "durations": [-5]}, {"name": "", "durations": [5]},
                {"name": "x", "frame": {"protocol": "NEC", "address": 256, "command": 1}},
                {"name": "x", "frame": {"protocol": "Nope", "address": 1, "command": 1}}):
        assert irfile(bad)[0] == 400, bad


def test_listen_addresses(serve):
    for given, refusal in (("my.host:8080", "is not an IP address"), ("127.0.0.1:65536", "the port is not"),
                           ("[::1]8080", "expected [ADDRESS]:PORT"), ("", "the port is not")):
        s = serve("fw4.10", "--http", given or "127.0.0.1:")
        wait_for(lambda: refusal in s.log(), what=refusal)
        assert not (s.dir / "http.url").exists()
    url = serve("fw4.10", "--http", "localhost:0").page()
    assert url.startswith("http://127.0.0.1:") and request(url, "GET", "/", headers={"Host": "x"})[0] == 403


def test_listening_beyond_this_host_needs_the_flag(serve):
    s = serve("fw4.10", "--http", "0.0.0.0:0")
    wait_for(lambda: "--http-allow-remote" in s.log(), what="the refusal")
    assert not (s.dir / "http.url").exists()
    s = serve("fw4.10", "--http", "0.0.0.0:0", "--http-allow-remote")
    url = s.page()
    assert "WARNING" in s.log()
    _, port, token = split(url)
    # Any address of this host is this server; a name is not.
    assert request(url, "GET", "/app.js", headers={"X-Norba-Token": token, "Host": f"127.0.0.2:{port}"})[0] == 200
    assert request(url, "GET", "/app.js", headers={"X-Norba-Token": token, "Host": f"my.host:{port}"})[0] == 403


# ---- the page ----

def text(browser, id):
    return browser.find_element(By.ID, id).text


def open_page(browser, s):
    browser.get(s.page())
    wait_for(lambda: text(browser, "link") == "live", what="the event stream")
    wait_for(lambda: "4.10.0" in text(browser, "info-list"), what="the receiver's info")


def key_rows(browser):
    # Read in one go: the table is redrawn whenever the buttons change.
    return browser.execute_script(
        "return [...document.querySelectorAll('#keys tbody tr')]"
        ".map((tr) => [...tr.cells].slice(0, 3).map((td) => td.textContent))")


def test_learn_delete_and_format_buttons(serve, browser):
    s = serve()
    open_page(browser, s)
    info = text(browser, "info-list")
    assert "NB-IR4-STD" in info and "capture" in text(browser, "supports")
    assert key_rows(browser) == []
    wait_for(lambda: len(browser.find_elements(By.CSS_SELECTOR, "#keynames option")) > 100, what="the key names")
    for key, long_press in (("vol_up", False), ("a", True)):
        field = browser.find_element(By.ID, "learn-key")
        field.clear()
        field.send_keys(key)
        if long_press:
            browser.find_element(By.ID, "learn-long").click()
        browser.find_element(By.ID, "learn-start").click()
        wait_for(lambda: text(browser, "learn-status").startswith("Stored " + key), what="the learned key")
    wait_for(lambda: key_rows(browser) == [["0", "vol_up", "plain"], ["1", "a", "long"]], what="the key table")
    browser.find_element(By.CSS_SELECTOR, "#keys tbody tr button").click()
    wait_for(lambda: len(key_rows(browser)) == 1, what="the deleted row")
    browser.find_element(By.ID, "format").click()
    browser.switch_to.alert.dismiss()
    assert len(key_rows(browser)) == 1
    browser.find_element(By.ID, "format").click()
    browser.switch_to.alert.accept()
    wait_for(lambda: "Formatted" in text(browser, "keys-status"), what="the format")
    assert key_rows(browser) == [] and "backup" in text(browser, "backup-list")


def test_learn_with_the_keyboard_alone_and_cancel(serve, browser):
    s = serve("fw4.10")
    open_page(browser, s)
    body = browser.find_element(By.TAG_NAME, "body")
    body.click()
    # Tab through the page to the key field, as a keyboard user does.
    wait_for(lambda: body.send_keys(Keys.TAB) or browser.switch_to.active_element.get_attribute("id") == "learn-key",
             timeout=10, what="the key field reached by Tab")
    active = browser.switch_to.active_element
    active.send_keys("mute", Keys.ENTER)
    wait_for(lambda: text(browser, "learn-status").startswith("Stored mute"), what="the key learned")
    wait_for(lambda: key_rows(browser) == [["0", "mute", "plain"]], what="the key table")


def test_cancel_puts_the_receiver_back_in_its_normal_mode(serve, browser):
    s = serve(env={"NORBA_SIM_IDLE_REMOTE": "1"})
    open_page(browser, s)
    browser.find_element(By.ID, "learn-key").send_keys("b")
    browser.find_element(By.ID, "learn-start").click()
    wait_for(lambda: text(browser, "learn-status").startswith("Waiting"), what="the wait")
    browser.find_element(By.ID, "learn-cancel").click()
    wait_for(lambda: text(browser, "learn-status").startswith("Cancelled"), what="the cancel")
    assert api(s.page(), {"op": "get_state"})["result"]["mode"] == "normal"
    assert key_rows(browser) == []


def test_settings_switch(serve, browser):
    s = serve()
    open_page(browser, s)
    switch = wait_for(lambda: browser.find_elements(By.ID, "set-rom-table-2"), what="the settings")[0]
    assert switch.get_attribute("role") == "switch" and not switch.is_selected()
    switch.click()
    wait_for(lambda: "rom-table 2 = on" in text(browser, "settings-status"), what="the setting changed")
    reply = api(s.page(), {"op": "get", "name": "rom-table", "index": 2})
    assert reply["result"]["settings"] == [{"name": "rom-table", "index": 2, "on": True}]


def test_settings_of_an_older_receiver_are_numbers_in_their_range(serve, browser):
    s = serve("fw3.12")
    browser.get(s.page())
    field = wait_for(lambda: browser.find_elements(By.ID, "set-sensitivity-x"), what="the settings")[0]
    assert (field.get_attribute("type"), field.get_attribute("min"), field.get_attribute("max")) == ("number", "0", "3")
    assert browser.find_element(By.ID, "set-noise-cancel-x").get_attribute("role") == "switch"
    # A value past the range leaves the setting as it was; one within it
    # changes it.
    for value, shown in (("9", "3"), ("1", "1")):
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(value, Keys.TAB)
        if value == "1":
            wait_for(lambda: "sensitivity = 1" in text(browser, "settings-status"), what="the setting changed")
        wait_for(lambda: api(s.page(), {"op": "get", "name": "sensitivity"})["result"]["settings"][0]["value"]
                 == int(shown), what=f"sensitivity {shown}")


def test_send_and_see_the_capture_drawn(serve, browser, tmp_path):
    s = serve()
    open_page(browser, s)
    browser.find_element(By.CSS_SELECTOR, "#send-frame button").click()
    item = wait_for(lambda: browser.find_elements(By.CSS_SELECTOR, "#captures li"), what="the capture")[0]
    assert "Sent NEC address=0x04 command=0x08" in text(browser, "send-status")
    assert "NEC address=0x04 command=0x08" in item.find_element(By.CLASS_NAME, "frames").text
    marks = [int(m.get_attribute("data-us")) for m in item.find_elements(By.CSS_SELECTOR, "svg rect.mark")]
    # The NEC frame: a 9 ms leader, 32 bits and a stop mark, as the
    # receiver measured them.
    assert len(marks) == 34 and 8000 < marks[0] < 10000 and all(400 < m < 700 for m in marks[1:])
    width = float(item.find_element(By.TAG_NAME, "svg").get_attribute("width"))
    zoom = browser.find_element(By.ID, "zoom")
    zoom.send_keys(Keys.END)
    wider = float(browser.find_element(By.CSS_SELECTOR, "#captures svg").get_attribute("width"))
    assert wider > width * 3
    # A Pronto code and a button of the codes directory are captured too.
    browser.find_element(By.ID, "pronto-code").send_keys("0000 006D 0002 0000 0157 00AB 0015 0B5A")
    browser.find_element(By.CSS_SELECTOR, "#send-pronto button").click()
    wait_for(lambda: len(browser.find_elements(By.CSS_SELECTOR, "#captures li")) == 2, what="the Pronto capture")
    assert Select(browser.find_element(By.ID, "code-button")).first_selected_option.text == "Power"
    browser.find_element(By.CSS_SELECTOR, "#send-code button").click()
    wait_for(lambda: "Sent Power of tv.ir" in text(browser, "send-status"), what="the code file's button")
    # Saved as an .ir file with its decoded frame.
    browser.find_elements(By.CSS_SELECTOR, "#captures li button")[-1].click()
    alert = browser.switch_to.alert
    alert.send_keys("TvPower")
    alert.accept()
    saved = browser.downloads / "TvPower.ir"
    wait_for(saved.exists, what="the .ir download")
    assert "name: TvPower" in saved.read_text() and "protocol: NEC" in saved.read_text()


def test_download_and_upload_a_backup(serve, browser):
    s = serve()
    url = s.page()
    api(url, {"op": "record", "key": "vol_up"})
    open_page(browser, s)
    wait_for(lambda: len(key_rows(browser)) == 1, what="the key table")
    browser.find_element(By.ID, "backup-download").click()
    saved = browser.downloads / "virtual-1.cfg"
    wait_for(lambda: saved.exists() and saved.stat().st_size > 0, what="the configuration download")
    api(url, {"op": "format"})
    bad = browser.downloads / "bad.cfg"
    bad.write_bytes(b"not a configuration")
    browser.find_element(By.ID, "backup-file").send_keys(str(bad))
    wait_for(lambda: "error" in browser.find_element(By.ID, "backup-status").get_attribute("class"),
             what="the refusal")
    assert api(url, {"op": "keys"})["result"]["count"] == 0
    browser.find_element(By.ID, "backup-file").send_keys(str(saved))
    wait_for(lambda: "Loaded virtual-1.cfg" in text(browser, "backup-status"), what="the load")
    wait_for(lambda: [r[1] for r in key_rows(browser)] == ["vol_up"], what="the restored key")
    # The backups the service kept (before the format and before the load),
    # newest first; the newest of a later format loads its button back.
    wait_for(lambda: len(browser.find_elements(By.CSS_SELECTOR, "#backup-list li")) == 2, what="the backups")
    api(url, {"op": "format"})
    open_page(browser, s)
    wait_for(lambda: key_rows(browser) == [] and len(browser.find_elements(By.CSS_SELECTOR, "#backup-list li")) == 3,
             what="three backups")
    browser.find_element(By.CSS_SELECTOR, "#backup-list li button").click()
    browser.switch_to.alert.accept()
    wait_for(lambda: [r[1] for r in key_rows(browser)] == ["vol_up"], what="the button of the backup")
    token = split(url)[2]
    for name in ("../virtual.state", "virtual.state", "nothing-backup.cfg"):
        assert request(url, "GET", "/api/backup?name=" + urllib.parse.quote(name),
                       headers={"X-Norba-Token": token})[0] == 404


def test_upgrade_runs_to_the_end(serve, browser, mkimage):
    s = serve()
    open_page(browser, s)
    foreign = mkimage("foreign.bin", "--version", "4.10.1", "--sku", "NB-IR4-PRO")
    browser.find_element(By.ID, "image-file").send_keys(str(foreign))
    wait_for(lambda: "Refused" in text(browser, "image-report"), what="the judgement")
    assert not browser.find_element(By.ID, "upgrade-start").is_enabled()
    image = mkimage("firmware-4.10.1.bin", "--version", "4.10.1")
    browser.find_element(By.ID, "image-file").send_keys(str(image))
    wait_for(lambda: "accepts" in text(browser, "image-report"), what="the judgement")
    assert "4.10.1" in text(browser, "image-report")
    # Every value the bar takes, as the page sets it.
    browser.execute_script("""
        const bar = document.getElementById('upgrade-progress');
        window.seenProgress = [];
        new MutationObserver(() => window.seenProgress.push(bar.value))
            .observe(bar, {attributes: true, attributeFilter: ['value']});""")
    browser.find_element(By.ID, "upgrade-start").click()
    browser.switch_to.alert.accept()
    wait_for(lambda: "Upgrade finished" in text(browser, "upgrade-status"), timeout=120, what="the upgrade's end")
    seen = browser.execute_script("return window.seenProgress")
    assert seen[-1] == 100 and len(set(seen)) > 3 and seen == sorted(seen)
    wait_for(lambda: "4.10.1" in text(browser, "info-list"), what="the new version")


def test_a_picker_for_several_receivers(serve, browser):
    s = serve("fw4.10,fw4.2")
    open_page(browser, s)
    pick = Select(browser.find_element(By.ID, "receiver"))
    assert [o.get_attribute("value") for o in pick.options] == ["virtual-1", "virtual-2"]
    pick.select_by_value("virtual-2")
    wait_for(lambda: "4.2" in text(browser, "info-list"), what="the other receiver")
    assert not browser.find_element(By.ID, "capture").is_displayed()
    # Another client restarts it into its bootloader and back: the page
    # follows from the service's events alone.
    assert api(s.page(), {"op": "dfu", "receiver": "virtual-1"})["exit_status"] == 0
    first = lambda: browser.execute_script("return document.getElementById('receiver').options[0].text")
    wait_for(lambda: "bootloader" in first(), what="the bootloader in the picker")
    assert api(s.page(), {"op": "leave-bootloader", "receiver": "virtual-1"})["exit_status"] == 0
    wait_for(lambda: "firmware 4.10.0" in first(), what="the firmware again")
    assert browser.execute_script("return document.getElementById('receiver').value") == "virtual-2"


def test_fits_a_phone_and_a_screenshot_of_the_page(serve, browser, tmp_path):
    s = serve()
    url = s.page()
    for key in ("power", "vol_up", "vol_down", "mute"):
        api(url, {"op": "record", "key": key})
    open_page(browser, s)
    wait_for(lambda: len(key_rows(browser)) == 4, what="the key table")
    browser.find_element(By.CSS_SELECTOR, "#send-frame button").click()
    wait_for(lambda: browser.find_elements(By.CSS_SELECTOR, "#captures svg"), what="the capture")
    try:
        browser.set_window_size(390, 844)
        # Nothing wider than the phone's screen but the waveform's own
        # scrolling box.
        assert browser.execute_script("return document.documentElement.scrollWidth <= window.innerWidth")
    finally:
        browser.set_window_size(1280, 2400)
    browser.set_window_size(1280, 1500)
    try:
        browser.save_screenshot(os.environ.get("NORBA_SCREENSHOT") or str(tmp_path / "configuration-page.png"))
    finally:
        browser.set_window_size(1280, 2400)

