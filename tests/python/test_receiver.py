"""The Python binding against the virtual receiver."""

import logging
import os
import pathlib
import tempfile

import pytest

import norba

PRONTO = "0000 006D 0002 0000 0157 00AB 0015 0B5A"


def test_open_tells_state_and_version(virtual):
    def body():
        with norba.Receiver() as rx:
            opened = (rx.state, rx.version, rx.info(), repr(rx))
        return opened + (repr(rx),)

    for model, version in (("fw4.10", (4, 10, 0)), ("fw4.2", (4, 2, 0))):
        state, got, info, open_repr, closed_repr = virtual(body, model)
        assert (state, got) == ("firmware", version)
        assert info.state == "firmware" and info.version == version and info.sku
        assert open_repr == "<norba.Receiver firmware %d.%d.%d>" % version
        assert closed_repr == "<norba.Receiver closed>"


def test_no_receiver_raises_with_the_library_result(virtual):
    def body():
        with pytest.raises(norba.NoReceiver) as opened:
            norba.Receiver().open()
        rx = norba.Receiver()
        with pytest.raises(norba.NoReceiver) as closed:
            rx.keys()
        return opened.value.code, closed.value.code, str(closed.value)

    opened, closed, text = virtual(body, "")
    assert opened == -19 and closed == -19
    assert "no receiver" in str(text) or "not open" in text


def test_record_keys_save_format_load_delete(virtual, tmp_path):
    saved = tmp_path / "living-room.cfg"

    def body():
        with norba.Receiver() as rx:
            rx.record("vol_up")
            rx.record("a", long=True)
            before = rx.keys()
            rx.save(saved)
            rx.format()
            empty = rx.keys()
            rx.load(saved)
            restored = rx.keys()
            rx.delete()
            return before, empty, restored, rx.keys()

    before, empty, after, deleted = virtual(body)
    assert [(k.index, k.name, k.long_press) for k in before] == [(0, "vol_up", False), (1, "a", True)]
    assert before[0]._fields == ("index", "name", "report_id", "modifier", "key", "long_press", "hash", "ik")
    assert empty == []
    assert after == before
    assert len(deleted) == 1


@pytest.mark.parametrize("model, action, error, code", [
    ("fw4.10", lambda rx: rx.record("no_such_key"), norba.InvalidArgument, -22),
    ("fw4.2", lambda rx: rx.record("a", long=True), norba.NotSupported, -12),
    ("fw4.8", lambda rx: list(rx.capture(timeout=1)), norba.NotSupported, -12),
    ("fw4.10", lambda rx: rx.get("sensitivity"), norba.NotSupported, -12),
    ("fw4.10", lambda rx: rx.load("/nonexistent/file.cfg"), norba.NorbaError, None),
], ids=["unknown key", "long press before 4.4", "capture before 4.9", "setting of older receivers",
        "load of a missing file"])
def test_failures_raise_their_exception(virtual, model, action, error, code):
    def body():
        with norba.Receiver() as rx:
            with pytest.raises(error) as e:
                action(rx)
            return e.value.code, e.value.meaning

    got, meaning = virtual(body, model)
    assert got < 0 and meaning
    if code is not None:
        assert got == code


def test_settings_get_and_set(virtual):
    def body():
        with norba.Receiver() as rx:
            was = rx.get("rom-table", 2)
            rx.set("rom-table", not was, 2)
            now = rx.get("rom-table", 2)
            with pytest.raises(ValueError):
                rx.get("rom-table")
            with pytest.raises(ValueError):
                rx.set("no-such-setting", 1)
            return was, now

    was, now = virtual(body)
    assert now == (not was)


def test_send_and_capture(virtual):
    def body():
        with norba.Receiver() as rx:
            rx.send_raw([9000, 4500, 560, 1690, 560], gap=40, repeat=2)
            rx.send_pronto(PRONTO, repeat=1)
            rx.send_pronto([int(w, 16) for w in PRONTO.split()])
            for bad in ("0000 006D 0002", "0000 zzzz 0002 0000", "0000 06D 0002 0000"):
                with pytest.raises(ValueError):
                    rx.send_pronto(bad)
            with pytest.raises(ValueError):
                rx.send_raw([])
            return list(rx.capture(timeout=20, count=2))

    captures = virtual(body)
    assert len(captures) == 2
    assert all(c and all(isinstance(d, int) and d > 0 for d in c) for c in captures)


def test_log_goes_to_logging_and_output_off_stdout(virtual):
    def body():
        records = []

        class Keep(logging.Handler):
            def emit(self, record):
                records.append((record.name, record.levelno, record.getMessage(), record.funcName))

        logger = logging.getLogger("norba")
        logger.addHandler(Keep())
        logger.setLevel(logging.DEBUG)
        with tempfile.TemporaryFile() as out:
            saved = os.dup(1)
            os.dup2(out.fileno(), 1)
            try:
                with norba.Receiver() as rx:
                    rx.record("vol_up")
                    rx.keys()  # the library hex-dumps the image on standard output
            finally:
                os.dup2(saved, 1)
                os.close(saved)
            out.seek(0)
            stdout = out.read()
        return stdout, records

    stdout, records = virtual(body)
    assert stdout == b""
    library = [r for r in records if r[0] == "norba"]
    assert library and all(r[1] in (logging.ERROR, logging.WARNING, logging.INFO, logging.DEBUG, 5)
                           for r in library)
    assert any(r[3].startswith("nb_") or r[3].startswith("_nb") for r in library)
    assert any(r[0] == "norba.output" for r in records)


def test_library_version_and_key_names():
    assert norba.library_version().count(".") >= 2
    names = norba.key_names()
    assert "vol_up" in names and len(set(names)) == len(names)


def test_arguments_are_checked_before_the_library(virtual):
    """Values outside what the C types hold would wrap through ctypes (an
    index of 2**32 + 2 is 2), and a string is no on/off value."""
    def body():
        with norba.Receiver() as rx:
            before = [rx.get("rom-table", i) for i in range(6)]
            refused = []
            for call in (lambda: rx.set("rom-table", True, index=2 ** 32 + 2),
                         lambda: rx.set("rom-table", "off", 2),
                         lambda: rx.set("rom-table", 2, 2),
                         lambda: rx.set("rom-table", True, index=6),
                         lambda: rx.set("rom-table", True, index=True),
                         lambda: rx.set("debug-pipe", True, index=-1),
                         lambda: rx.get("debug-pipe", 33),
                         lambda: rx.get("rom-table", "2"),
                         lambda: rx.record("a", wait=2 ** 32),
                         lambda: rx.record("a", wait="30"),
                         lambda: rx.delete(wait=-1),
                         lambda: rx.send_raw([9000, 2 ** 16 + 560]),
                         lambda: rx.send_raw([9000, 4500, 560], repeat=256 + 1),
                         lambda: rx.send_pronto(PRONTO, repeat=-1),
                         lambda: list(rx.capture(timeout=1, count=0))):
                with pytest.raises((TypeError, ValueError)) as e:
                    call()
                refused.append(type(e.value).__name__)
            after = [rx.get("rom-table", i) for i in range(6)]
            return before, after, refused

    before, after, refused = virtual(body)
    assert after == before
    assert refused[1] == "TypeError"


def test_older_setting_spellings(virtual):
    def body():
        with norba.Receiver() as rx:
            rx.set("builtin-profiles", False)
            off = rx.get("builtin-profiles"), rx.get("builtin-profile")
            rx.set("builtin-profile", True)
            on = rx.get("builtin-profiles")
            with pytest.raises(ValueError):
                rx.set("sensitivity", 4)
            with pytest.raises(TypeError):
                rx.set("noise-cancel", "off")
            return off, on

    assert virtual(body, "fw3.12") == ((0, 0), 1)


def test_paths_are_file_names_whole(virtual, tmp_path, mkimage):
    """bytes and os.PathLike name files as the file system spells them; a
    NUL would cut the name short; a FIFO would block a read for ever."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    image = mkimage("fw.bin", "--version", "4.10.1")

    def body():
        os.chdir(tmp_path)
        with norba.Receiver() as rx:
            rx.record("a")
            rx.save(b"rel.cfg")
            rx.save(pathlib.Path("path.cfg"))
            errors = []
            for call in (lambda: rx.save("a\0b.cfg"), lambda: rx.save(b"a\0b.cfg"), lambda: rx.save(""),
                         lambda: rx.save(3)):
                with pytest.raises((TypeError, ValueError)) as e:
                    call()
                errors.append(type(e.value).__name__)
            with pytest.raises(norba.NotFound) as loaded:
                rx.load(fifo)
            with pytest.raises(norba.NotFound) as upgraded:
                rx.upgrade(str(fifo))
            rx.format()
            rx.load(b"rel.cfg")
            keys = [k.name for k in rx.keys()]
        return sorted(os.listdir(tmp_path)), errors, str(loaded.value), str(upgraded.value), keys

    files, errors, loaded, upgraded, keys = virtual(body)
    assert "rel.cfg" in files and "path.cfg" in files
    assert not any(name.startswith(("a", "b'")) for name in files)
    assert errors == ["ValueError", "ValueError", "ValueError", "TypeError"]
    assert "not a regular file" in loaded and "not a regular file" in upgraded
    assert keys == ["a"]
