"""Where the installed libnorba lives; the build writes the installed copy."""

LIBDIR = None
SOVERSION = "1"
