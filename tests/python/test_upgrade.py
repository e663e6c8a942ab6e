"""Receiver.upgrade against the virtual receiver, with images made by the
project's image generator."""

import logging
import os
import tempfile

import pytest

import norba


def _keep_log(records):
    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())

    logger = logging.getLogger("norba")
    logger.addHandler(Keep())
    logger.setLevel(logging.DEBUG)


def test_upgrade_from_firmware_through_bootloader_3_3_and_back(virtual, mkimage):
    image = mkimage("firmware-4.10.1.bin", "--version", "4.10.1")
    second = mkimage("firmware-4.10.2.bin", "--version", "4.10.2").read_bytes()

    def body():
        records, seen = [], []
        _keep_log(records)

        def progress(percent):
            seen.append(percent)
            os.write(1, b"progress %d\n" % percent)

        with tempfile.TemporaryFile() as out:
            saved = os.dup(1)
            os.dup2(out.fileno(), 1)
            try:
                with norba.Receiver() as rx:
                    before = (rx.state, rx.version)
                    rx.upgrade(image, progress=progress, timeout=10)
                    after = (rx.state, rx.version, rx.info().version)
                    # In memory, waiting for ever; a failing progress does
                    # not stop the write and is raised at its end.
                    with pytest.raises(RuntimeError, match="progress failed"):
                        rx.upgrade(second, progress=lambda p: (_ for _ in ()).throw(RuntimeError("progress failed")),
                                   timeout=None)
                    again = (rx.state, rx.version)
            finally:
                os.dup2(saved, 1)
                os.close(saved)
            out.seek(0)
            stdout = out.read().decode()
        return before, after, again, seen, stdout, records

    before, after, again, seen, stdout, records = virtual(body, "fw4.9")
    assert before == ("firmware", (4, 9, 0))
    assert after == ("firmware", (4, 10, 1), (4, 10, 1))
    assert again == ("firmware", (4, 10, 2))
    # 4096 bytes: 64 pages, one report before each and one after the last.
    assert len(seen) == 65 and seen[0] == 0 and seen[-1] == 100
    assert seen == sorted(set(seen))
    # The callback's prints reach the caller's standard output; the
    # library's progress bar and status lines do not.
    assert stdout.splitlines() == ["progress %d" % p for p in seen]
    assert any("btldr ver3.3" in r for r in records)


@pytest.mark.parametrize("broken", ["unaligned", "no-signature", "truncated", "version-3", "empty"])
def test_broken_image_is_refused_before_the_receiver_is_touched(virtual, mkimage, broken):
    image = mkimage("broken.bin", "--version", "4.10.1", "--broken", broken)

    def body():
        seen = []
        with norba.Receiver() as rx:
            with pytest.raises(norba.InvalidImage) as e:
                rx.upgrade(image, progress=seen.append, timeout=0)
            with pytest.raises(norba.InvalidImage):
                rx.upgrade(image.read_bytes(), timeout=0)
            return e.value.code, e.value.meaning, isinstance(e.value, norba.Failed), seen, rx.state, rx.version

    code, meaning, failed, seen, state, version = virtual(body)
    assert code == -1 and meaning and failed
    assert seen == []
    assert (state, version) == ("firmware", (4, 10, 0))


def test_upgrade_failures_raise_the_library_result(virtual, mkimage):
    foreign = mkimage("foreign.bin", "--version", "4.10.1", "--sku", "NB-IR4-PRO")
    valid = mkimage("valid.bin", "--version", "4.10.1")

    def body():
        rx = norba.Receiver().open()
        with pytest.raises(norba.NotSupported) as wrong:
            rx.upgrade(foreign, timeout=0)
        closed = repr(rx)
        rx.open()
        back = (rx.state, rx.version)
        rx.close()
        with pytest.raises(norba.NotFound) as missing:
            rx.upgrade("/nonexistent/firmware.bin")
        return wrong.value.code, wrong.value.meaning, closed, back, missing.value.code

    code, meaning, closed, back, missing = virtual(body)
    assert code == -12 and "another product" in meaning
    assert closed == "<norba.Receiver closed>"
    assert back == ("firmware", (4, 10, 0))
    assert missing == -9

    def nobody():
        with pytest.raises(norba.UpgradeFailed) as e:
            norba.Receiver().upgrade(valid, timeout=0)
        return e.value.code

    assert virtual(nobody, "") == -13


def test_upgrade_of_a_receiver_in_its_bootloader(virtual, mkimage):
    image = mkimage("firmware-4.7.bin", "--version", "4.7")

    def body():
        rx = norba.Receiver()
        rx.upgrade(image, timeout=0)  # not open yet: the sequence finds it
        return rx.state, rx.version

    assert virtual(body, "bl3.3") == ("firmware", (4, 7, 0))


def test_upgrade_of_an_older_receiver_with_an_image_without_header(virtual, mkimage):
    # norba-mkimage makes images for firmware 1.x to 3.x without a header,
    # as bootloaders 1 and 2 take them.
    image = mkimage("firmware-3.12.1.bin", "--version", "3.12.1")
    newer = mkimage("firmware-4.10.1.bin", "--version", "4.10.1")

    def body():
        with norba.Receiver() as rx:
            with pytest.raises(norba.InvalidImage) as e:
                rx.upgrade(newer, timeout=0)
            rx.upgrade(image, timeout=10)
            return e.value.meaning, rx.state, rx.version

    meaning, state, version = virtual(body, "fw3.12")
    assert "newer receiver" in meaning
    assert (state, version) == ("firmware", (3, 12, 0))
