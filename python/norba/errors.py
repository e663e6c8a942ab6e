"""Exceptions for the negative results of libnorba."""


class NorbaError(Exception):
    """A libnorba operation failed.

    ``code`` is the library's negative result, ``meaning`` what the library
    means by it, ``operation`` the call that returned it.
    """

    def __init__(self, code, operation, meaning=None):
        self.code = code
        self.operation = operation
        self.meaning = meaning or _MEANINGS.get(code, ("", "failed"))[1]
        super().__init__(f"{operation}: {self.meaning} (error {code})")


class Failed(NorbaError):
    """A step failed: an exchange with the receiver, a bad argument or length."""


class NoReceiver(NorbaError):
    """No receiver is open, or none was found."""


class NotSupported(NorbaError):
    """The receiver's firmware or bootloader lacks the operation."""


class Timeout(NorbaError):
    """Waiting timed out: for the receiver, a button press or a reply."""


class Busy(NorbaError):
    """A transmission is still in progress."""


class InvalidArgument(NorbaError):
    """An argument the receiver or the library refused, e.g. an unknown key."""


class NoSpace(NorbaError):
    """The receiver has no space left for another button."""


class ButtonExists(NorbaError):
    """The button is already recorded."""


class NotFound(NorbaError):
    """The button is not recorded, or a file is invalid or unreadable."""


class UsbError(NorbaError):
    """A USB transfer or device read failed."""


class UnknownDevice(NorbaError):
    """The receiver's version could not be read or is not supported."""


class UpgradeFailed(NorbaError):
    """A firmware upgrade or bootloader step failed."""


class InvalidImage(Failed):
    """A firmware image that fails the checks made before the receiver is
    touched; ``meaning`` says which. ``code`` is -1, what the bootloader's
    own refusal of it would return."""


class IrCodecError(NorbaError, ValueError):
    """The IR protocol codec refused a protocol, address or command.

    ``code`` is the codec's own negative result: -1 not a protocol, -2
    address or -3 command wider than the protocol's field, -4 a value that
    cannot be expressed; ``meaning`` names the valid range.
    """


# The library's negative results: the fixed numbers of the API and the
# negated status codes, with the exception each raises.
_MEANINGS = {
    -1: (Failed, "a step failed"),
    -2: (Busy, "a transmission is still in progress"),
    -4: (NoSpace, "no space left on the receiver"),
    -5: (ButtonExists, "the button is already recorded, or memory is exhausted"),
    -6: (NotFound, "the button is not recorded, or the file is invalid or unreadable"),
    -7: (UsbError, "the interrupt transfer failed"),
    -8: (InvalidArgument, "invalid argument, or the key does not exist"),
    -9: (NotFound, "the image file cannot be read"),
    -12: (NotSupported, "invalid operation for this device or version"),
    -13: (UpgradeFailed, "the firmware upgrade failed"),
    -16: (UsbError, "a USB transfer or device read failed"),
    -17: (Timeout, "waiting timed out"),
    -18: (UnknownDevice, "the receiver's version could not be read or is not supported"),
    -19: (NoReceiver, "no receiver open"),
    -22: (InvalidArgument, "not a valid keyboard key"),
    -138: (Timeout, "no reply from the receiver in time"),
}


def error_for(code, operation, meaning=None):
    """The exception for a negative result ``code`` of ``operation``;
    meaning, when given, in place of the code's general one."""
    cls = _MEANINGS.get(code, (Failed, ""))[0]
    return cls(code, operation, meaning)


def check(code, operation):
    """Returns ``code`` when it is not negative, else raises its exception."""
    if code < 0:
        raise error_for(code, operation)
    return code
