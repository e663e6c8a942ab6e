"""Python binding of libnorba: drive a norba USB IR receiver from Python.

    import norba

    with norba.Receiver() as rx:
        print(rx.state, rx.version)
        rx.record("vol_up", wait=30)
        for key in rx.keys():
            print(key.index, key.name)

The library does the work (ctypes over libnorba.so), or, while a norba
service runs (``norba serve``), the service does: a Receiver then sends
its operations to the service's socket, with the same results and
exceptions. Its log goes to the
``norba`` logger; what it prints on standard output goes to the
``norba.output`` logger at DEBUG, never to the caller's standard output.
Each negative result of the library raises a subclass of NorbaError that
carries it (``code``) and its meaning. One receiver is open at a time in a
process, and the library is used from one thread at a time.
"""

import array
import collections
import ctypes
import json
import logging
import numbers
import os
import stat
import struct
import time

from . import _native, _service
from ._native import call, fn
from .errors import (Busy, ButtonExists, Failed, InvalidArgument, InvalidImage, IrCodecError, NoReceiver,
                     NorbaError, NoSpace, NotFound, NotSupported, Timeout, UnknownDevice, UpgradeFailed, UsbError,
                     check, error_for)

__all__ = [
    "Receiver", "Info", "Key", "Frame", "library_version", "key_names", "protocols", "decode", "encode",
    "encode_pronto",
    "NorbaError", "Failed", "NoReceiver", "NotSupported", "Timeout", "Busy", "InvalidArgument", "NoSpace",
    "ButtonExists", "NotFound", "UsbError", "UnknownDevice", "UpgradeFailed", "InvalidImage", "IrCodecError",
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

Frame = collections.namedtuple("Frame", "protocol address command repeat toggle")
Frame.__doc__ = ("One decoded IR frame: the protocol's name, address and command as .ir code files write them, "
                 "repeat (True for a repeat frame or code) and the RC5/RC5X/RC6 toggle bit (0 for the others).")

# Firmware images: no receiver's flash holds more than this; every
# bootloader takes whole pages of 64 bytes (those of 128 bytes are whole
# pages of 64 too).
_IMAGE_MAX = 16 * 1024 * 1024
_IMAGE_PAGE = 64
_IMAGE_PAGE_BL12 = 128
_SIGNATURE = b"\xfe\xca\xbe\xba"
_IMAGE_OK = 0
# What a failed upgrade means, by the sequence's result.
_UPGRADE_MEANINGS = {
    -1: "the receiver could not be brought into its bootloader, or its bootloader refused the image",
    -9: "the image file cannot be read",
    -12: "the image is for another product; the receiver went back to its installed firmware",
    -13: "the receiver did not appear, or did not come back running its firmware, in time",
}
_MAX_REPEATS = 255
_MAX_WAIT = 2 ** 31 - 1

# Settings, as the norba command names them: name -> (getter, setter,
# last index or None, largest value). Indexed settings hold one on/off value
# per index 0..last; the others one value 0..largest, where 1 means on/off.
_SETTINGS = {
    "rom-table": ("nb_get_rom_table", "nb_enable_rom_table", 5, 1),
    "debug-pipe": ("nb_get_debug_pipe", "nb_set_debug_pipe", 32, 1),
    "sensitivity": ("nb_get_sensitivity", "nb_set_sensitivity", None, 3),
    "noise-cancel": ("nb_get_noise_cancel", "nb_set_noise_cancel", None, 1),
    "interkey-delay": ("nb_get_interkey_delay", "nb_set_interkey_delay", None, 7),
    "sleep-detect": ("nb_get_sleep_detect", "nb_set_sleep_detect", None, 1),
    "builtin-profiles": ("nb_get_builtin_profile_support", "nb_set_builtin_profile_support", None, 1),
    "sequence-modifiers": ("nb_get_sequence_modifiers", "nb_set_sequence_modifiers", None, 1),
}
# Other spellings that name the same setting.
_SETTING_ALIASES = {"builtin-profile": "builtin-profiles"}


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


def _virtual_state():
    """(True, its state file as the norba command names it) when the
    virtual receiver is loaded in this process; (False, None) otherwise."""
    if not hasattr(_native.libc, "nbsim_state_error"):
        return False, None
    state = os.environ.get("NORBA_SIM_STATE") or None
    if state and not state.startswith("/"):
        state = os.getcwd() + "/" + state
    return True, state


def _file_name(raw):
    """The name a file goes by in a request to the service: its last part,
    as the service keeps it."""
    base = os.path.basename(os.fsdecode(raw).rstrip("/"))
    return "".join(c if c.isascii() and (c.isalnum() or c in "._-") else "_" for c in base) or "file"


def _key_chars():
    return fn["nb_key_chars"]().decode()


def _text(raw):
    """Text from the receiver, printable ASCII only."""
    if raw is None:
        return None
    return "".join(c if 32 <= ord(c) < 127 else "?" for c in raw.decode("latin-1"))


def _le32(data, offset):
    return int.from_bytes(data[offset:offset + 4], "little")


def _int_in(value, low, high, what):
    """value when it is an int (not a bool) within low..high; TypeError or
    ValueError otherwise, before anything reaches the library."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{what} is an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{what} is {low} to {high}, not {value}")
    return int(value)


def _on_off(value, what):
    """1 or 0 for True/False (or the ints 1 and 0); anything else, such as
    the string 'off', raises instead of counting as true."""
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, numbers.Integral) and value in (0, 1):
        return int(value)
    raise TypeError(f"{what} is True or False, not {value!r}")


def _path(path, what):
    """A file name as the library takes it: str, bytes or os.PathLike, as
    the file system encodes it; a NUL inside it would cut it short."""
    try:
        raw = os.fsencode(os.fspath(path))
    except TypeError:
        raise TypeError(f"{what} is a path (str, bytes or os.PathLike), not {type(path).__name__}") from None
    if not raw or b"\0" in raw:
        raise ValueError(f"{what} is empty or holds a NUL byte: {path!r}")
    return raw


def _regular_file(raw, what):
    """Refuses a path that is not a regular file (a FIFO or a device would
    block the read, or never end it): the library's code for an unreadable
    file, as NotFound."""
    try:
        mode = os.stat(raw).st_mode
    except OSError as e:
        raise NotFound(-6, what, f"{os.fsdecode(raw)} cannot be read: {e.strerror or e}") from None
    if not stat.S_ISREG(mode):
        raise NotFound(-6, what, f"{os.fsdecode(raw)} is not a regular file")


class Receiver:
    """The receiver, opened by ``open()`` or ``with``; closed by ``close()``.

    ``state`` is "firmware" or "bootloader", ``version`` (major, minor,
    patch). Methods raise NorbaError subclasses on the library's negative
    results.

    When a norba service answers (``socket``, else $NORBA_SOCKET, else
    $XDG_RUNTIME_DIR/norba/norba.sock and /run/norba/norba.sock), the
    Receiver goes through it; ``receiver`` names one of the service's
    receivers (``norba list``), else the first. ``direct=True`` opens the
    receiver in this process, and is refused while a service holds it. A
    service that this user may not reach raises Failed naming its socket.
    With the virtual receiver loaded, only a service of the same state file
    is used; a vendor_id or manufacturer other than the defaults always
    opens directly.
    """

    def __init__(self, vendor_id=VENDOR_ID, manufacturer="", *, socket=None, direct=False, receiver=None):
        self.vendor_id = vendor_id
        self.manufacturer = manufacturer
        self.socket = socket
        self.direct = direct
        self.receiver = receiver
        self.state = None
        self.version = None
        self._open = False
        self._svc = None

    # ---- lifecycle

    def open(self):
        if self._open:
            return self
        vendor_id = _int_in(self.vendor_id, 0, 0xFFFF, "vendor_id")
        if not isinstance(self.manufacturer, str) or "\0" in self.manufacturer:
            raise TypeError("manufacturer is a str without NUL")
        conn = self._find_service()
        if conn is not None:
            try:
                result = self._result(conn, "info", "open")
            except NoReceiver:
                conn.close()
                raise NoReceiver(-19, "open", "no receiver found") from None
            except BaseException:
                conn.close()
                raise
            self._svc = conn
            self._open = True
            self._describe(result)
            return self
        rc = call("nb_open_device", vendor_id, self.manufacturer.encode())
        if rc == -18:
            raise error_for(rc, "open")
        if rc < 0:
            raise NoReceiver(-19, "open", "no receiver found")
        self._open = True
        self.state = _STATES.get(rc, str(rc))
        self.version = (call("nb_major_version"), call("nb_minor_version"), call("nb_patch_version"))
        return self

    def close(self):
        if self._svc is not None:
            self._svc.close()
            self._svc = None
            self._open = False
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

    # ---- the service

    def _find_service(self):
        """A connection to the service that holds the receiver, or None to
        open it here."""
        if self.vendor_id != VENDOR_ID or self.manufacturer:
            return None
        virtual, state = _virtual_state()
        found = _service.reach(self.socket, state, virtual)
        if found is None:
            return None
        path = found[1] if isinstance(found, tuple) else found.path
        if self.direct:
            if not isinstance(found, tuple):
                found.close()
            raise Failed(-1, "open", f"the norba service at {path} holds the receiver: stop it first "
                                     "('systemctl stop norba') or leave out direct=True")
        if isinstance(found, tuple):
            raise Failed(-1, "open", _service.denied_message(path))
        return found

    def _target(self):
        return {} if self.receiver is None else {"receiver": self.receiver}

    def _result(self, conn, op, operation, **fields):
        """The result of a request to the service, or the exception of the
        library's call operation for the same failure."""
        try:
            reply = conn.ask(op, **fields, **self._target())
        except _service.Gone:
            raise NoReceiver(-19, operation, f"the norba service at {conn.path} went away") from None
        if "error" in reply or reply.get("exit_status", 0) != 0:
            raise _service.error(reply, operation)
        result = reply.get("result")
        return result if isinstance(result, dict) else {}

    def _ask(self, op, operation, **fields):
        if not self._open:
            raise NoReceiver(-19, operation, "the receiver is not open")
        return self._result(self._svc, op, operation, **fields)

    def _run(self, argv, operation, files=(), also=None):
        """A command line run by the service: (its JSON output, the files it
        sent back)."""
        try:
            reply, out, back = _service.run(self._svc, argv, self.receiver, files, also=also)
        except _service.Gone:
            raise NoReceiver(-19, operation, f"the norba service at {self._svc.path} went away") from None
        if "error" in reply or reply.get("exit_status") != 0:
            raise _service.error(reply, operation)
        return out, back

    def _describe(self, info):
        """state and version from the service's info."""
        self.state = info.get("state")
        try:
            self.version = tuple(int(p) for p in str(info.get("version")).split("."))[:3]
        except ValueError:
            self.version = (0, 0, 0)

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
        if self._svc is not None:
            r = self._ask("info", "info")
            scm = r.get("scm_hash")
            return Info(state=self.state, version=self.version, sku=r.get("sku"), branch=r.get("branch"),
                        config=r.get("build_type"), dirty=r.get("dirty"),
                        scm_hash=int(scm, 16) if isinstance(scm, str) else None,
                        keys_recorded=r.get("buttons_recorded"), keys_remaining=r.get("buttons_remaining"))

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
        wait = _int_in(wait, 0, 100, "wait (seconds)")
        if not isinstance(key, str):
            raise TypeError(f"key is a str, not {type(key).__name__}")
        table = _KEYS_V2 if self._generation4() else _KEYS_V1
        if not ((len(key) == 1 and key in _key_chars()) or key in key_names(table == _KEYS_V1)):
            raise InvalidArgument(-22, "record", f"not a valid keyboard key: {key!r}")
        name = "nb_set_record_lp" if long else "nb_set_record_macro" if macro else "nb_set_record"
        if self._svc is not None:
            self._ask("record", name, key=key, long=bool(long), macro=bool(macro), wait=wait)
            return
        self._checked(name, key.encode(), wait)

    def delete(self, wait=30):
        """Forgets the next remote button pressed, waiting up to wait seconds."""
        wait = _int_in(wait, 0, 100, "wait (seconds)")
        if self._svc is not None:
            self._ask("delete", "nb_set_delete", wait=wait)
            return
        self._checked("nb_set_delete", wait)

    def keys(self):
        """The learned buttons, as a list of Key (generation-4 firmware)."""
        if not self._open:
            raise NoReceiver(-19, "keys", "the receiver is not open")
        if not self._generation4():
            raise NotSupported(-12, "keys", "a key list needs generation-4 firmware; this is %s %d.%d.%d"
                               % ((self.state,) + self.version))
        if self._svc is not None:
            listed = self._ask("keys", "get_config").get("keys")
            return [Key(index=k["index"], name=k.get("name") or None, report_id=k["report_id"],
                        modifier=k["modifier"], key=k["key"], long_press=bool(k["long_press"]),
                        hash=int(k["hash"], 16), ik=k["ik"]) for k in listed or []]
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
        if self._svc is not None:
            self._ask("format", "nb_format_config")
            return
        self._checked("nb_format_config")

    def save(self, path):
        """Saves the receiver's configuration to the file path (str, bytes
        or os.PathLike)."""
        raw = _path(path, "save")
        if self._svc is None:
            self._checked("nb_save_config", raw)
            return
        # The service sends the configuration; the file is written here.
        name = _file_name(raw)
        _, back = self._run(["--json", "save", name], "nb_save_config", [{"name": name, "return": True}])
        if name not in back:
            raise Failed(-1, "nb_save_config", "the norba service sent no configuration back")
        try:
            with open(raw, "wb") as f:
                f.write(back[name])
        except OSError as e:
            raise NotFound(-6, "nb_save_config", f"{os.fsdecode(raw)} cannot be written: {e.strerror or e}") from None

    def load(self, path):
        """Loads a configuration file (a regular file) into the receiver."""
        raw = _path(path, "load")
        _regular_file(raw, "load")
        if self._svc is None:
            self._checked("nb_load_config", raw)
            return
        # The file is read here and sent to the service as bytes.
        try:
            with open(raw, "rb") as f:
                data = f.read(_service.MAX_FILE + 1)
        except OSError as e:
            raise NotFound(-6, "nb_load_config", f"{os.fsdecode(raw)} cannot be read: {e.strerror or e}") from None
        if len(data) > _service.MAX_FILE:
            raise NotFound(-6, "nb_load_config", f"{os.fsdecode(raw)} is too large for a configuration")
        name = _file_name(raw)
        self._run(["--json", "load", name], "nb_load_config", [{"name": name, "data": data}])

    # ---- settings

    def get(self, name, index=None):
        """A setting's value; indexed settings (rom-table 0 to 5, debug-pipe
        0 to 32) take the index and answer True or False."""
        getter, _, indexed, _ = self._setting(name, index)
        if self._svc is not None:
            fields = {"name": _SETTING_ALIASES.get(name, name)}
            if indexed:
                fields["index"] = index
            found = self._ask("get", getter, **fields).get("settings") or [{}]
            value = found[0].get("value", found[0].get("on"))
            return bool(value) if indexed else int(value)
        if indexed:
            return bool(self._checked(getter, index))
        return self._checked(getter)

    def set(self, name, value, index=None):
        """Changes a setting; indexed settings take the index and True or
        False; sensitivity takes 0 to 3, interkey-delay 0 to 7, the others
        True or False."""
        _, setter, indexed, largest = self._setting(name, index)
        if self._svc is not None:
            value = _on_off(value, name) if indexed or largest == 1 else _int_in(value, 0, largest, name)
            fields = {"name": _SETTING_ALIASES.get(name, name), "value": str(value)}
            if indexed:
                fields["index"] = index
                fields["value"] = "on" if value else "off"
            self._ask("set", setter, **fields)
            return
        if indexed:
            self._checked(setter, index, _on_off(value, name))
        elif largest == 1:
            self._checked(setter, _on_off(value, name))
        else:
            self._checked(setter, _int_in(value, 0, largest, name))

    @staticmethod
    def _setting(name, index):
        name = _SETTING_ALIASES.get(name, name)
        if name not in _SETTINGS:
            raise ValueError(f"unknown setting {name!r}; settings: {', '.join(_SETTINGS)}")
        getter, setter, last, largest = _SETTINGS[name]
        if last is not None:
            if index is None:
                raise ValueError(f"{name} takes an index")
            _int_in(index, 0, last, f"the index of {name}")
        elif index is not None:
            raise ValueError(f"{name} takes no index")
        return getter, setter, last is not None, largest

    # ---- IR

    def send_raw(self, durations, gap=40, repeat=1):
        """Transmits raw IR timings in microseconds, mark first; gap between
        repeats in milliseconds."""
        durations = [_int_in(d, 1, 0xFFFF, "a duration (microseconds)") for d in durations]
        if not 0 < len(durations) <= 255:
            raise ValueError("1 to 255 durations of 1 to 65535 microseconds")
        gap = _int_in(gap, 0, 999, "gap (ms)")
        repeat = _int_in(repeat, 1, 255, "repeat")
        if self._svc is not None:
            self._ask("send-raw", "nb_transmit_raw", durations=durations, gap=gap, repeat=repeat)
            return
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
            words = [_int_in(w, 0, 0xFFFF, "a Pronto word") for w in code]
        if len(words) < 4:
            raise ValueError("a Pronto code has at least four 16-bit words")
        repeat = _int_in(repeat, 0, 255, "repeat")
        if self._svc is not None:
            self._ask("send-pronto", "norba_send_pronto", code=" ".join("%04X" % w for w in words), repeat=repeat)
            return
        buf = (ctypes.c_uint16 * len(words))(*words)
        self._checked("norba_send_pronto", buf, len(words), repeat)

    def stop_send(self):
        """Stops a transmission in progress."""
        if self._svc is not None:
            self._ask("stop-send", "nb_transmit_kill")
            return
        self._checked("nb_transmit_kill")

    def capture(self, timeout=30, count=None, poll_interval=0.01):
        """Yields captured IR signals as lists of durations in microseconds,
        mark first, until count were captured (None: no limit) or timeout
        seconds passed since the last one; raises Timeout when none came."""
        if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real) or not 0 < timeout <= _MAX_WAIT:
            raise ValueError(f"timeout is a number of seconds, above 0 and at most {_MAX_WAIT}")
        if count is not None:
            count = _int_in(count, 1, _MAX_WAIT, "count")
        if self._svc is not None:
            yield from self._capture_through_service(timeout, count)
            return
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

    def _capture_through_service(self, timeout, count):
        """capture() through the service: one signal a request, each
        waiting up to timeout seconds (whole seconds, rounded up)."""
        got = 0
        wait = max(1, min(int(-(-timeout // 1)), _MAX_WAIT))
        while count is None or got < count:
            try:
                result = self._ask("capture", "nb_ir_packet_poll", count=1, timeout=wait)
            except Timeout:
                if got == 0:
                    raise Timeout(-17, "capture", f"no IR signal within {timeout} s") from None
                return
            for c in result.get("captures") or []:
                got += 1
                yield list(c.get("durations") or [])[:_native.IR_PACKET_MAX]

    # ---- firmware

    def upgrade(self, image, progress=None, timeout=30):
        """Writes a firmware image through the receiver's bootloader and
        waits for the receiver to come back running it.

        image: the path of an image file, or the image as bytes. progress:
        called as progress(percent) while the pages are written, 0 to 100
        in increasing order; it may print, but must not use the receiver.
        An exception it raises is raised again once the upgrade has ended
        (a write is not stopped half way). timeout: seconds of each wait
        for the receiver to restart; None waits for ever.

        The image is judged first, with the rules of the receiver's
        bootloader when the Receiver is open (bootloader 3: the application
        header, whole pages of 64 bytes; bootloaders 1 and 2: no header,
        whole pages of 128 bytes that fit the flash): a bad one raises
        InvalidImage and the receiver is not touched. The
        receiver may be in its firmware or already in its bootloader; a
        Receiver not yet open waits for one to appear. On success the
        Receiver is open in the new firmware, with state and version read
        again. On failure the library's exception is raised (NotSupported
        for an image of another product, UpgradeFailed when the receiver did
        not come back in time, ...) and the Receiver is closed: open() it to
        find where the receiver was left.
        """
        if timeout is not None:
            timeout = _int_in(timeout, 0, _MAX_WAIT, "timeout (seconds)")
        if isinstance(image, (bytes, bytearray, memoryview)):
            data, path = bytes(image), None
        else:
            path = _path(image, "upgrade")
            data = _read_image(path)
        conn = self._svc if self._open else self._find_service()
        # Through the service the bootloader's own rules are checked there.
        verdict = _judge_image(data, self._open and conn is None)
        if verdict != _IMAGE_OK:
            if conn is not None and not self._open:
                conn.close()
            raise InvalidImage(-1, "upgrade", _native.fn["nb_image_verdict_text"](verdict).decode())
        if conn is not None:
            self._svc, self._open = conn, True
            return self._upgrade_through_service(data, progress, timeout)

        failure = []

        def on_progress(percent, _priv):
            if progress is None or failure:
                return
            r = _native.redirect()
            r.pause()
            try:
                progress(percent)
            except BaseException as e:  # raised again after the upgrade
                failure.append(e)
            finally:
                r.resume()

        callback = _native.PROGRESS_CB(on_progress)  # alive until the call returns
        vid, mfg = self.vendor_id, self.manufacturer.encode()
        if path is None:
            buf = (ctypes.c_uint8 * len(data)).from_buffer_copy(data)  # the library stamps it in place
            args = (buf, len(data), vid, mfg, None, callback)
            name = "nb_upgrade_fw_ext"
        else:
            args = (path, vid, mfg, None, callback)
            name = "nb_upgrade_fw"
        if timeout is not None:
            name += "_timeout"
            args += (int(timeout),)
        if not _native.has(name):
            raise NotSupported(-12, name, "this libnorba has no " + name)
        rc = call(name, *args)
        if rc < 0:
            call("nb_close_device")
            self._open = False
            raise error_for(rc, "upgrade", _UPGRADE_MEANINGS.get(rc)) from (failure[0] if failure else None)
        self._open = True
        self.state = _STATES.get(call("nb_fw_state"), FIRMWARE)
        self.version = (call("nb_major_version"), call("nb_minor_version"), call("nb_patch_version"))
        if failure:
            raise failure[0]

    def _upgrade_through_service(self, data, progress, timeout):
        """upgrade() through the service: the image goes as bytes, the
        percentages come as the service's progress events."""
        if len(data) > _service.MAX_FILE:
            raise InvalidImage(-1, "upgrade", f"larger than the {_service.MAX_FILE} bytes the norba service takes")
        failure = []
        try:
            events = _service.Connection(self._svc.path)
            target = self.receiver
            events.ask("subscribe")
            if target is None:
                listed = events.ask("list").get("result", {}).get("receivers") or [{}]
                target = listed[0].get("id")
        except (OSError, _service.Gone):
            raise NoReceiver(-19, "upgrade", f"the norba service at {self._svc.path} went away") from None

        def on_event(m):
            if m.get("event") != "progress" or m.get("receiver") != target or progress is None or failure:
                return
            try:
                progress(int(m.get("percent", 0)))
            except BaseException as e:  # raised again after the upgrade
                failure.append(e)

        argv = ["--json", "upgrade", "firmware.bin", "--yes"]
        if timeout is not None:
            argv += ["--timeout", str(timeout)]
        try:
            try:
                reply, out, _ = _service.run(self._svc, argv, self.receiver, [{"name": "firmware.bin", "data": data}],
                                             also=(events, on_event))
            except _service.Gone:
                self.close()
                raise NoReceiver(-19, "upgrade", "the norba service went away during the upgrade") from None
            _service.drain(events, on_event)
        finally:
            events.close()
        if reply.get("exit_status") != 0:
            rc = _upgrade_result(out)
            if rc is None:
                raise _service.error(reply, "upgrade")
            self.close()
            raise error_for(rc, "upgrade", _UPGRADE_MEANINGS.get(rc)) from (failure[0] if failure else None)
        self._describe(self._ask("info", "upgrade"))
        if failure:
            raise failure[0]


def _upgrade_result(out):
    """The library's result of a failed upgrade as the norba command's JSON
    output tells it; None when it failed before writing."""
    for line in out.splitlines():
        try:
            j = json.loads(line)
        except ValueError:
            continue
        if isinstance(j, dict) and j.get("upgraded") is False and isinstance(j.get("error"), int):
            return j["error"]
    return None


def _read_image(path):
    """The bytes of an image file, a regular file of at most _IMAGE_MAX
    bytes; NotFound (as the library's -9) when it cannot be read. The file
    is opened without blocking, so a FIFO is refused, not waited on."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        with open(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                raise NotFound(-9, "upgrade", f"{os.fsdecode(path)} is not a regular file")
            data = f.read(_IMAGE_MAX + 1)
    except OSError as e:
        raise NotFound(-9, "upgrade", f"the image file cannot be read: {e.strerror or e}") from None
    if len(data) > _IMAGE_MAX:
        raise InvalidImage(-1, "upgrade", f"larger than {_IMAGE_MAX} bytes, no receiver's firmware")
    return data


def _judge_image(data, receiver_open):
    """The library's verdict on an image: by the rules of the open
    receiver's bootloader, or, with none open, by the checks that need no
    receiver (an image with the application header for bootloader 3, one
    without for bootloaders 1 and 2)."""
    rules = _native.ImageRules()
    if not receiver_open or call("nb_image_rules_of_receiver", ctypes.byref(rules)) < 0:
        if data[:4] == _SIGNATURE:
            rules = _native.ImageRules(page_size=_IMAGE_PAGE, max_page_size=_IMAGE_PAGE, header_required=1)
        else:
            rules = _native.ImageRules(page_size=_IMAGE_PAGE_BL12, max_page_size=_IMAGE_PAGE_BL12, header_required=0)
    buf = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data.ljust(1, b"\0"))
    return call("nb_image_judge", buf, len(data), ctypes.byref(rules))


# ---- IR protocols


def protocols():
    """The names of the IR protocols that decode and encode know."""
    names = []
    while True:
        name = fn["nb_irproto_name"](len(names))
        if name is None:
            return names
        names.append(name.decode())


def _protocol_number(protocol):
    number = fn["nb_irproto_by_name"](protocol.encode()) if isinstance(protocol, str) else -1
    if number < 0:
        raise IrCodecError(-1, "encode", f"not an IR protocol: {protocol!r}; protocols: {', '.join(protocols())}")
    return number


def _frame(protocol, address, command, toggle):
    """An nb_ir_frame checked as the codec checks it; the range errors name
    the valid range."""
    number = _protocol_number(protocol)
    for value, code, what, limit in ((address, -2, "address", fn["nb_irproto_address_max"](number)),
                                     (command, -3, "command", fn["nb_irproto_command_max"](number))):
        if not isinstance(value, int) or isinstance(value, bool):
            raise TypeError(f"{what} is an int, not {type(value).__name__}")
        if not 0 <= value <= limit:
            raise IrCodecError(code, "encode", f"{what} {value:#x} does not fit {protocol}: 0 to {limit:#x}")
    if toggle not in (0, 1):
        raise ValueError("toggle is 0 or 1")
    frame = _native.IrFrame(protocol=number, address=address, command=command, toggle=toggle)
    rc = fn["nb_irproto_check"](ctypes.byref(frame))
    if rc < 0:
        raise IrCodecError(rc, "encode", f"the codec refused {protocol} {address:#x} {command:#x}")
    return frame


def _durations(durations):
    """The durations as a C array of uint32 and their count. An
    array.array('I') or another buffer of 4-byte unsigned ints is copied
    whole; any other iterable of ints goes through array('I'), which checks
    each value at C speed."""
    try:
        view = memoryview(durations)
    except TypeError:
        view = None
    if view is not None and view.format in ("I", "L", "=I") and view.itemsize == 4 and view.c_contiguous:
        n = view.nbytes // 4
        if n == 0:
            return (ctypes.c_uint32 * 1)(), 0
        array_type = ctypes.c_uint32 * n
        flat = view.cast("B")
        return (array_type.from_buffer_copy(flat) if view.readonly else array_type.from_buffer(flat)), n
    try:
        values = array.array("I", durations)
    except OverflowError:
        raise ValueError("durations are 0 to 4294967295 microseconds") from None
    except TypeError as e:
        raise TypeError(f"durations are ints: {e}") from None
    n = len(values)
    if n == 0:
        return (ctypes.c_uint32 * 1)(), 0
    return (ctypes.c_uint32 * n).from_buffer(values), n


_PROTOCOL_NAMES = []
# nb_ir_frame as it lies in memory: protocol, address, command, repeat,
# toggle and the padding to its alignment.
_FRAME_LAYOUT = struct.Struct("=iIIBB" + "x" * (ctypes.sizeof(_native.IrFrame) - 14))


def decode(durations):
    """The frames in IR timings: durations in microseconds alternating
    mark, space, ... from a mark (as capture() yields them), decoded into a
    list of Frame. Stretches that match no protocol give nothing. A list
    works; an array.array('I') (or another buffer of 32-bit unsigned ints)
    is taken without converting each value."""
    buf, count = _durations(durations)
    # Every frame takes a mark and a space at least: room for all of them
    # at once, so the codec runs once.
    size = count // 2 + 1
    while True:
        frames = (_native.IrFrame * size)()
        found = call("nb_ir_decode", buf, count, frames, size)
        if found < 0:
            raise IrCodecError(found, "decode", "the codec refused the durations")
        if found <= size:
            break
        size = found
    if not _PROTOCOL_NAMES:
        _PROTOCOL_NAMES.extend(protocols())
    names = _PROTOCOL_NAMES
    raw = memoryview(frames).cast("B")[:found * ctypes.sizeof(_native.IrFrame)]
    return [Frame(names[p], a, c, bool(r), t) for p, a, c, r, t in _FRAME_LAYOUT.iter_unpack(raw)]


def encode(protocol, address, command, repeat=0, toggle=0):
    """The timings of a protocol's frame followed by repeat repeats (repeat
    codes, repeat frames or copies of the frame, as the protocol has it):
    durations in microseconds, mark first, as send_raw takes them. protocol
    is a name of protocols(), exactly; address and command as .ir code
    files write them. A value the protocol cannot carry raises
    IrCodecError."""
    frame = _frame(protocol, address, command, toggle)
    if not 0 <= repeat <= _MAX_REPEATS:
        raise ValueError(f"repeat is 0 to {_MAX_REPEATS}")
    n = call("nb_ir_encode", ctypes.byref(frame), repeat, None, 0)
    if n < 0:
        raise IrCodecError(n, "encode", f"the codec refused {protocol} {address:#x} {command:#x}")
    buf = (ctypes.c_uint32 * max(n, 1))()
    n = min(call("nb_ir_encode", ctypes.byref(frame), repeat, buf, n), n)
    return list(buf[:n])


def encode_pronto(protocol, address, command, toggle=0):
    """A protocol's frame as a Pronto code (words of four hex digits, as
    send_pronto takes it): the protocol's carrier, the frame as the
    once-sequence and what a held button sends next as the repeat
    sequence."""
    frame = _frame(protocol, address, command, toggle)
    n = call("nb_ir_encode_pronto", ctypes.byref(frame), None, 0)
    if n < 0:
        raise IrCodecError(n, "encode", f"the codec refused {protocol} {address:#x} {command:#x}")
    buf = (ctypes.c_uint16 * max(n, 1))()
    n = min(call("nb_ir_encode_pronto", ctypes.byref(frame), buf, n), n)
    return " ".join("%04X" % w for w in buf[:n])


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
