"""Python binding of libnorba: drive a norba USB IR receiver from Python.

    import norba

    with norba.Receiver() as rx:
        print(rx.state, rx.version)
        rx.record("vol_up", wait=30)
        for key in rx.keys():
            print(key.index, key.name)

The library does the work (ctypes over libnorba.so). Its log goes to the
``norba`` logger; what it prints on standard output goes to the
``norba.output`` logger at DEBUG, never to the caller's standard output.
Each negative result of the library raises a subclass of NorbaError that
carries it (``code``) and its meaning. One receiver is open at a time in a
process, and the library is used from one thread at a time.
"""

import collections
import ctypes
import logging
import time

from . import _native
from ._native import call, fn
from .errors import (Busy, ButtonExists, Failed, InvalidArgument, NoReceiver, NorbaError, NoSpace, NotFound,
                     NotSupported, Timeout, UnknownDevice, UpgradeFailed, UsbError, check)

__all__ = [
    "Receiver", "Info", "Key", "library_version", "key_names",
    "NorbaError", "Failed", "NoReceiver", "NotSupported", "Timeout", "Busy", "InvalidArgument", "NoSpace",
    "ButtonExists", "NotFound", "UsbError", "UnknownDevice", "UpgradeFailed",
]

logging.addLevelName(5, "VERBOSE")
logging.getLogger("norba").addHandler(logging.NullHandler())

VENDOR_ID = 0x20A0
BOOTLOADER = "bootloader"
FIRMWARE = "firmware"
_STATES = {1: BOOTLOADER, 2: FIRMWARE}
_KEYS_V1, _KEYS_V2 = 1, 2
_REPORT_KEYBOARD = 1
_CFG_PATTERNS = 28  # header (16 bytes) and settings (12 bytes) before the patterns
_PATTERN_SIZE = 16
_CFG_MAX_SIZE = 65536

Info = collections.namedtuple("Info", "state version sku branch config dirty scm_hash keys_recorded keys_remaining")
Info.__doc__ = "What the receiver says about itself; None where it does not say."

Key = collections.namedtuple("Key", "index name report_id modifier key long_press hash ik")
Key.__doc__ = ("One learned button: its index, the key name or character it stands for (None when no name "
               "matches), its key record, the long-press marker, the hash of the IR signal and its timing value.")

# Settings: name -> (getter, setter, indexed). Indexed settings hold one
# on/off value per index.
_SETTINGS = {
    "rom-table": ("nb_get_rom_table", "nb_enable_rom_table", True),
    "debug-pipe": ("nb_get_debug_pipe", "nb_set_debug_pipe", True),
    "sensitivity": ("nb_get_sensitivity", "nb_set_sensitivity", False),
    "noise-cancel": ("nb_get_noise_cancel", "nb_set_noise_cancel", False),
    "interkey-delay": ("nb_get_interkey_delay", "nb_set_interkey_delay", False),
    "sleep-detect": ("nb_get_sleep_detect", "nb_set_sleep_detect", False),
    "builtin-profile": ("nb_get_builtin_profile_support", "nb_set_builtin_profile_support", False),
    "sequence-modifiers": ("nb_get_sequence_modifiers", "nb_set_sequence_modifiers", False),
}


def library_version():
    """libnorba's version string."""
    return fn["nb_lib_version"]().decode()


def key_names(legacy=False):
    """Every key name of the receivers of generation 4 (legacy: of
    generations 1 to 3), in table order."""
    table = _KEYS_V1 if legacy else _KEYS_V2
    count = fn["nb_key_name_count"](table)
    names = (fn["nb_key_name_at"](table, i) for i in range(max(count, 0)))
    return [n.decode() for n in names if n]


def _key_chars():
    return fn["nb_key_chars"]().decode()


def _text(raw):
    """Text from the receiver, printable ASCII only."""
    if raw is None:
        return None
    return "".join(c if 32 <= ord(c) < 127 else "?" for c in raw.decode("latin-1"))


def _le32(data, offset):
    return int.from_bytes(data[offset:offset + 4], "little")


class Receiver:
    """The receiver, opened by ``open()`` or ``with``; closed by ``close()``.

    ``state`` is "firmware" or "bootloader", ``version`` (major, minor,
    patch). Methods raise NorbaError subclasses on the library's negative
    results.
    """

    def __init__(self, vendor_id=VENDOR_ID, manufacturer=""):
        self.vendor_id = vendor_id
        self.manufacturer = manufacturer
        self.state = None
        self.version = None
        self._open = False

    # ---- lifecycle

    def open(self):
        if self._open:
            return self
        rc = call("nb_open_device", self.vendor_id, self.manufacturer.encode())
        if rc < 0:
            raise NoReceiver(rc, "open", "no receiver found")
        self._open = True
        self.state = _STATES.get(rc, str(rc))
        self.version = (call("nb_major_version"), call("nb_minor_version"), call("nb_patch_version"))
        return self

    def close(self):
        if self._open:
            call("nb_close_device")
            self._open = False

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        if not self._open:
            return "<norba.Receiver closed>"
        return "<norba.Receiver %s %d.%d.%d>" % ((self.state,) + self.version)

    def _call(self, name, *args):
        if not self._open:
            raise NoReceiver(-19, name, "the receiver is not open")
        if not _native.has(name):
            raise NotSupported(-12, name, "this libnorba has no " + name)
        return call(name, *args)

    def _checked(self, name, *args):
        return check(self._call(name, *args), name)

    # ---- information

    def info(self):
        def text(name):
            return _text(self._call(name))

        def count(name):
            rc = self._call(name)
            return rc if rc >= 0 else None

        scm = self._call("nb_fw_scm_hash")
        return Info(state=self.state, version=self.version, sku=text("nb_get_sku"), branch=text("nb_fw_branch"),
                    config=text("nb_fw_config"), dirty=text("nb_fw_dirty"),
                    scm_hash=None if scm in (0xFFFFFFED, 0xFFFFFFF4) else scm,
                    keys_recorded=count("nb_keys_recorded"), keys_remaining=count("nb_keys_remaining"))

    # ---- buttons

    def _generation4(self):
        return self.state == FIRMWARE and self.version[0] == 4

    def record(self, key, long=False, macro=False, wait=30):
        """Learns the next remote button pressed as key (a key name or one
        character). long: a long press; macro: a button of a macro. wait:
        seconds to wait for the press, 0 to start recording and return."""
        if long and macro:
            raise ValueError("a button is learned as a long press or as part of a macro, not both")
        if not 0 <= wait <= 100:
            raise ValueError("wait is 0 to 100 seconds")
        table = _KEYS_V2 if self._generation4() else _KEYS_V1
        if not ((len(key) == 1 and key in _key_chars()) or key in key_names(table == _KEYS_V1)):
            raise InvalidArgument(-22, "record", f"not a valid keyboard key: {key!r}")
        name = "nb_set_record_lp" if long else "nb_set_record_macro" if macro else "nb_set_record"
        self._checked(name, key.encode(), wait)

    def delete(self, wait=30):
        """Forgets the next remote button pressed, waiting up to wait seconds."""
        if not 0 <= wait <= 100:
            raise ValueError("wait is 0 to 100 seconds")
        self._checked("nb_set_delete", wait)

    def keys(self):
        """The learned buttons, as a list of Key (generation-4 firmware)."""
        if not self._open:
            raise NoReceiver(-19, "keys", "the receiver is not open")
        if not self._generation4():
            raise NotSupported(-12, "keys", "a key list needs generation-4 firmware; this is %s %d.%d.%d"
                               % ((self.state,) + self.version))
        image = ctypes.POINTER(ctypes.c_uint8)()
        length = self._checked("get_config", ctypes.byref(image), 32, 0)
        try:
            data = ctypes.string_at(image, min(length, _CFG_MAX_SIZE))
        finally:
            _native.libc.free(ctypes.cast(image, ctypes.c_void_p))
        # The count is the receiver's: bounded by the image's length.
        count = _le32(data, 8) if len(data) >= _CFG_PATTERNS else 0
        count = min(count, max(len(data) - _CFG_PATTERNS, 0) // _PATTERN_SIZE)
        names = _named_records()
        keys = []
        for i in range(count):
            p = data[_CFG_PATTERNS + i * _PATTERN_SIZE:_CFG_PATTERNS + (i + 1) * _PATTERN_SIZE]
            report_id, modifier, key = p[13], p[14], p[15]
            keys.append(Key(index=i, name=_record_name(names, report_id, modifier, key), report_id=report_id,
                            modifier=modifier, key=key, long_press=bool(p[12]), hash=_le32(p, 0), ik=_le32(p, 4)))
        return keys

    def format(self):
        """Erases every learned button."""
        self._checked("nb_format_config")

    def save(self, path):
        """Saves the receiver's configuration to the file path."""
        self._checked("nb_save_config", str(path).encode())

    def load(self, path):
        """Loads a configuration file into the receiver."""
        self._checked("nb_load_config", str(path).encode())

    # ---- settings

    def get(self, name, index=None):
        """A setting's value; indexed settings (rom-table, debug-pipe) take
        the index and answer True or False."""
        getter, _, indexed = self._setting(name, index)
        if indexed:
            return bool(self._checked(getter, index))
        return self._checked(getter)

    def set(self, name, value, index=None):
        """Changes a setting; indexed settings take the index and an on/off
        value."""
        _, setter, indexed = self._setting(name, index)
        if indexed:
            self._checked(setter, index, 1 if value else 0)
        else:
            self._checked(setter, int(value))

    @staticmethod
    def _setting(name, index):
        if name not in _SETTINGS:
            raise ValueError(f"unknown setting {name!r}; settings: {', '.join(_SETTINGS)}")
        getter, setter, indexed = _SETTINGS[name]
        if indexed and (index is None or index < 0):
            raise ValueError(f"{name} takes an index")
        if not indexed and index is not None:
            raise ValueError(f"{name} takes no index")
        return getter, setter, indexed

    # ---- IR

    def send_raw(self, durations, gap=40, repeat=1):
        """Transmits raw IR timings in microseconds, mark first; gap between
        repeats in milliseconds."""
        durations = [int(d) for d in durations]
        if not 0 < len(durations) <= 255 or any(not 0 < d <= 0xFFFF for d in durations):
            raise ValueError("1 to 255 durations of 1 to 65535 microseconds")
        if not 0 <= gap <= 999 or not 1 <= repeat <= 255:
            raise ValueError("gap is 0 to 999 ms, repeat 1 to 255")
        buf = (ctypes.c_uint16 * len(durations))(*durations)
        self._checked("nb_transmit_raw", buf, len(durations), gap, repeat)

    def send_pronto(self, code, repeat=1):
        """Transmits a Pronto hex code, given as one string of words of four
        hex digits or as a list of numbers: the intro once, then the repeat
        sequence repeat times."""
        if isinstance(code, str):
            try:
                words = [int(w, 16) for w in code.split()]
            except ValueError:
                raise ValueError("a Pronto code is words of four hex digits") from None
            if any(len(w) != 4 for w in code.split()):
                raise ValueError("a Pronto code is words of four hex digits")
        else:
            words = [int(w) for w in code]
        if len(words) < 4 or any(not 0 <= w <= 0xFFFF for w in words):
            raise ValueError("a Pronto code has at least four 16-bit words")
        if not 0 <= repeat <= 255:
            raise ValueError("repeat is 0 to 255")
        buf = (ctypes.c_uint16 * len(words))(*words)
        self._checked("norba_send_pronto", buf, len(words), repeat)

    def stop_send(self):
        """Stops a transmission in progress."""
        self._checked("nb_transmit_kill")

    def capture(self, timeout=30, count=None, poll_interval=0.01):
        """Yields captured IR signals as lists of durations in microseconds,
        mark first, until count were captured (None: no limit) or timeout
        seconds passed since the last one; raises Timeout when none came."""
        packet = _native.IrPacket()
        got = 0
        deadline = time.monotonic() + timeout
        while count is None or got < count:
            rc = self._checked("nb_ir_packet_poll", ctypes.byref(packet))
            if rc == 1:
                got += 1
                yield list(packet.buf[:min(packet.len, _native.IR_PACKET_MAX)])
                deadline = time.monotonic() + timeout
                continue
            if time.monotonic() >= deadline:
                if got == 0:
                    raise Timeout(-17, "capture", f"no IR signal within {timeout} s")
                return
            # An empty poll may come back at once; do not spin on it.
            time.sleep(poll_interval)


def _named_records():
    """Every character and key name of the generation-4 table with its key
    record, characters first."""
    rows = []
    rec = _native.Record()
    for c in _key_chars():
        if call("translate_v2", ord(c), ctypes.byref(rec)) == 1:
            rows.append(((rec.report_id, rec.modifier, rec.key), c))
    for name in key_names():
        if call("translate_word_v2", name.encode(), ctypes.byref(rec)) == 1:
            rows.append(((rec.report_id, rec.modifier, rec.key), name))
    return rows


def _record_name(rows, report_id, modifier, key):
    """The name of a stored key record, matched as the library's key table
    matches it: keyboard records by modifier and key, the others by report
    and modifier."""
    for (r_report, r_modifier, r_key), name in rows:
        if report_id == _REPORT_KEYBOARD:
            if r_key == key and r_modifier == modifier:
                return name
        elif r_report == report_id and r_modifier == modifier:
            return name
    return None
