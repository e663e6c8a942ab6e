"""libnorba through ctypes, with its output kept off the caller's stdout.

The library writes its log to one C stream per level and its status lines,
hex dumps, tables and progress bars to the process's standard output. Every
call made through ``call`` runs with both redirected into files of this
module; afterwards the log lines go to the ``norba`` logger and the
standard-output text to the ``norba.output`` logger at DEBUG.
"""

import ctypes
import ctypes.util
import logging
import os
import re
import sys
import tempfile

from . import _config

log = logging.getLogger("norba")
output_log = logging.getLogger("norba.output")

NB_LOG_LEVELS = 6
IR_PACKET_MAX = 256


class IrPacket(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_uint16 * IR_PACKET_MAX),
        ("len", ctypes.c_uint16),
        ("elapsed", ctypes.c_uint16),
    ]


class IrFrame(ctypes.Structure):
    """nb_ir_frame: one frame of an IR protocol."""
    _fields_ = [
        ("protocol", ctypes.c_int),
        ("address", ctypes.c_uint32),
        ("command", ctypes.c_uint32),
        ("repeat", ctypes.c_uint8),
        ("toggle", ctypes.c_uint8),
    ]


class ImageRules(ctypes.Structure):
    """nb_image_rules_t: what a firmware image is judged against."""
    _fields_ = [
        ("page_size", ctypes.c_uint32),
        ("max_page_size", ctypes.c_uint32),
        ("capacity", ctypes.c_uint32),
        ("header_required", ctypes.c_int),
        ("sku_rule", ctypes.c_int),
        ("installed_valid", ctypes.c_int),
        ("installed_sku", ctypes.c_char_p),
    ]


# The upload's progress: percent 0..100 and the caller's context.
PROGRESS_CB = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_void_p)


class Record(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("report_id", ctypes.c_uint8),
        ("modifier", ctypes.c_uint8),
        ("key", ctypes.c_uint8),
    ]


def _load_library():
    """libnorba: $NORBA_LIBRARY, else the installed library, else the
    dynamic linker's search."""
    candidates = []
    if os.environ.get("NORBA_LIBRARY"):
        candidates.append(os.environ["NORBA_LIBRARY"])
    if _config.LIBDIR:
        candidates.append(os.path.join(_config.LIBDIR, "libnorba.so." + _config.SOVERSION))
    candidates.append("libnorba.so." + _config.SOVERSION)
    found = ctypes.util.find_library("norba")
    if found:
        candidates.append(found)
    errors = []
    for name in candidates:
        try:
            return ctypes.CDLL(name)
        except OSError as e:
            errors.append(str(e))
    raise ImportError("cannot load libnorba: " + "; ".join(errors))


lib = _load_library()
libc = ctypes.CDLL(None)

_I = ctypes.c_int
_S = ctypes.c_char_p
_U32 = ctypes.c_uint32
_U16P = ctypes.POINTER(ctypes.c_uint16)
_U32P = ctypes.POINTER(ctypes.c_uint32)
_U8P = ctypes.POINTER(ctypes.c_uint8)
_SIZE = ctypes.c_size_t
_FRAMEP = ctypes.POINTER(IrFrame)

# (name, result, arguments); a function missing from this build of the
# library is left out, and the method that needs it says so.
_SIGNATURES = [
    ("nb_open_device", _I, [ctypes.c_uint, _S]),
    ("nb_close_device", None, []),
    ("nb_fw_state", _I, []),
    ("nb_get_state", _I, []),
    ("nb_major_version", _I, []),
    ("nb_minor_version", _I, []),
    ("nb_patch_version", _I, []),
    ("nb_lib_version", _S, []),
    ("nb_get_sku", _S, []),
    ("nb_fw_branch", _S, []),
    ("nb_fw_config", _S, []),
    ("nb_fw_dirty", _S, []),
    ("nb_fw_scm_hash", _U32, []),
    ("nb_keys_recorded", _I, []),
    ("nb_keys_remaining", _I, []),
    ("nb_set_record", _I, [_S, _I]),
    ("nb_set_record_lp", _I, [_S, _I]),
    ("nb_set_record_macro", _I, [_S, _I]),
    ("nb_set_delete", _I, [_I]),
    ("nb_format_config", _I, []),
    ("nb_save_config", _I, [_S]),
    ("nb_load_config", _I, [_S]),
    ("nb_display_config", _I, []),
    ("get_config", _I, [ctypes.POINTER(ctypes.POINTER(ctypes.c_uint8)), ctypes.c_uint8, ctypes.c_uint8]),
    ("nb_get_rom_table", _I, [_U32]),
    ("nb_enable_rom_table", _I, [_U32, ctypes.c_uint8]),
    ("nb_get_debug_pipe", _I, [_U32]),
    ("nb_set_debug_pipe", _I, [_U32, ctypes.c_uint8]),
    ("nb_get_sensitivity", _I, []),
    ("nb_set_sensitivity", _I, [_I]),
    ("nb_get_noise_cancel", _I, []),
    ("nb_set_noise_cancel", _I, [_I]),
    ("nb_get_interkey_delay", _I, []),
    ("nb_set_interkey_delay", _I, [_I]),
    ("nb_get_sleep_detect", _I, []),
    ("nb_set_sleep_detect", _I, [_I]),
    ("nb_get_builtin_profile_support", _I, []),
    ("nb_set_builtin_profile_support", _I, [_I]),
    ("nb_get_sequence_modifiers", _I, []),
    ("nb_set_sequence_modifiers", _I, [_I]),
    ("nb_transmit_raw", _I, [_U16P, ctypes.c_uint16, ctypes.c_uint16, ctypes.c_uint8]),
    ("norba_send_pronto", _I, [_U16P, _U32, ctypes.c_uint8]),
    ("nb_transmit_kill", _I, []),
    ("nb_ir_packet_poll", _I, [ctypes.POINTER(IrPacket)]),
    ("nb_key_name_count", _I, [_I]),
    ("nb_key_name_at", _S, [_I, _I]),
    ("nb_key_chars", _S, []),
    ("translate_v2", _I, [_I, ctypes.POINTER(Record)]),
    ("translate_word_v2", _I, [_S, ctypes.POINTER(Record)]),
    ("nb_upgrade_fw", _I, [_S, ctypes.c_uint, _S, ctypes.c_void_p, PROGRESS_CB]),
    ("nb_upgrade_fw_timeout", _I, [_S, ctypes.c_uint, _S, ctypes.c_void_p, PROGRESS_CB, _I]),
    ("nb_upgrade_fw_ext", _I, [_U8P, _SIZE, _I, _S, ctypes.c_void_p, PROGRESS_CB]),
    ("nb_upgrade_fw_ext_timeout", _I, [_U8P, _SIZE, _I, _S, ctypes.c_void_p, PROGRESS_CB, _I]),
    ("nb_image_judge", _I, [_U8P, _SIZE, ctypes.POINTER(ImageRules)]),
    ("nb_image_rules_of_receiver", _I, [ctypes.POINTER(ImageRules)]),
    ("nb_image_verdict_text", _S, [_I]),
    ("nb_irproto_name", _S, [_I]),
    ("nb_irproto_by_name", _I, [_S]),
    ("nb_irproto_address_max", _U32, [_I]),
    ("nb_irproto_command_max", _U32, [_I]),
    ("nb_irproto_check", _I, [_FRAMEP]),
    ("nb_ir_decode", _I, [_U32P, _SIZE, _FRAMEP, _SIZE]),
    ("nb_ir_encode", _I, [_FRAMEP, ctypes.c_uint, _U32P, _SIZE]),
    ("nb_ir_encode_pronto", _I, [_FRAMEP, _U16P, _SIZE]),
    ("set_loglevel", None, [_I]),
    ("get_loglevel", _I, []),
]

fn = {}
for _name, _res, _args in _SIGNATURES:
    try:
        _f = getattr(lib, _name)
    except AttributeError:
        continue
    _f.restype = _res
    _f.argtypes = _args
    fn[_name] = _f

libc.fflush.argtypes = [ctypes.c_void_p]
libc.fflush.restype = ctypes.c_int
libc.fdopen.argtypes = [ctypes.c_int, ctypes.c_char_p]
libc.fdopen.restype = ctypes.c_void_p
libc.free.argtypes = [ctypes.c_void_p]
libc.free.restype = None
libc.rewind.argtypes = [ctypes.c_void_p]
libc.rewind.restype = None
libc.setvbuf.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_size_t]
libc.setvbuf.restype = ctypes.c_int

# "[E] lib/libnorba/norba_driver nb_open_device(123): message"
_LOG_LINE = re.compile(r"^\[([EWIDV])\] (\S+) ([^ (]+)\((\d+)\): ?(.*)$")
_LEVELS = {"E": logging.ERROR, "W": logging.WARNING, "I": logging.INFO, "D": logging.DEBUG, "V": 5}


def _threshold():
    """The library's log threshold that lets through what the norba logger
    would emit: below DEBUG (e.g. 5) includes the protocol trace."""
    level = log.getEffectiveLevel()
    for threshold, python_level in ((5, 5), (4, logging.DEBUG), (3, logging.INFO), (2, logging.WARNING)):
        if level <= python_level:
            return threshold
    return 1


class _Redirect:
    """The library's log streams and standard output, each into a file of
    ours, set up once and applied around every call."""

    def __init__(self):
        self.log_file = tempfile.TemporaryFile()
        self.out_file = tempfile.TemporaryFile()
        self.log_stream = libc.fdopen(os.dup(self.log_file.fileno()), b"w")
        if not self.log_stream:
            raise OSError("cannot open a stream for the library's log")
        self.saved_stdout = None
        self.depth = 0

    def enter(self):
        self.depth += 1
        if self.depth > 1:
            return
        fds = (ctypes.c_void_p * NB_LOG_LEVELS).in_dll(lib, "logfds")
        for level in range(1, NB_LOG_LEVELS):
            fds[level] = self.log_stream
        fn["set_loglevel"](_threshold())
        self._stdout_to_file()

    def leave(self):
        self.depth -= 1
        if self.depth > 0:
            return
        self._stdout_back()
        self.drain()

    def pause(self):
        """Inside a call, before Python code of the caller runs (a progress
        callback): the caller's standard output back, and what the library
        wrote so far handed to logging."""
        if self.saved_stdout is None:
            return
        libc.fflush(None)
        os.dup2(self.saved_stdout, 1)
        self.drain()

    def resume(self):
        """Back into the library after pause()."""
        if self.saved_stdout is None:
            return
        sys.stdout.flush()
        os.dup2(self.out_file.fileno(), 1)

    def _stdout_to_file(self):
        sys.stdout.flush()
        libc.fflush(None)
        self.saved_stdout = os.dup(1)
        os.dup2(self.out_file.fileno(), 1)

    def _stdout_back(self):
        libc.fflush(None)
        os.dup2(self.saved_stdout, 1)
        os.close(self.saved_stdout)
        self.saved_stdout = None

    def drain(self):
        libc.fflush(self.log_stream)
        for line in _take(self.log_file):
            m = _LOG_LINE.match(line)
            if not m:
                log.info("%s", line)
                continue
            letter, source, function, lineno, message = m.groups()
            record = log.makeRecord(log.name, _LEVELS[letter], source, int(lineno), "%s",
                                    (message,), None, func=function)
            if log.isEnabledFor(record.levelno):
                log.handle(record)
        libc.rewind(self.log_stream)
        for line in _take(self.out_file):
            output_log.debug("%s", line)


def _take(f):
    """The lines written to f since the last take; f is emptied."""
    f.seek(0)
    data = f.read()
    f.seek(0)
    f.truncate()
    text = data.decode("utf-8", "replace")
    return [line for line in text.replace("\r", "\n").split("\n") if line.strip()]


_redirect = None


def redirect():
    global _redirect
    if _redirect is None:
        _redirect = _Redirect()
    return _redirect


def call(name, *args):
    """Calls the library's function name with its output redirected; the
    result unchanged."""
    f = fn.get(name)
    if f is None:
        raise AttributeError(f"this libnorba has no {name}")
    r = redirect()
    r.enter()
    try:
        return f(*args)
    finally:
        r.leave()


def has(name):
    return name in fn
