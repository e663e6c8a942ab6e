"""The norba service as a backend of Receiver: finding its socket, asking
it, and turning its replies back into what the library's calls return.

A running ``norba serve`` owns the receivers; a Receiver then sends its
operations there (docs/api.md) instead of opening the receiver itself. The
socket is found as the norba command finds it: the one named (the
``socket`` argument, else $NORBA_SOCKET), else the user's own service and
then the system's.
"""

import base64
import errno
import json
import logging
import os
import select
import socket as _socket

from .errors import error_for

log = logging.getLogger("norba")

SYSTEM_SOCKET = "/run/norba/norba.sock"
# What the service takes in one request line, and each file in it.
MAX_FILE = 768 * 1024


def _user_socket():
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    return runtime + "/norba/norba.sock" if runtime.startswith("/") else None


def named_socket(socket=None):
    """The socket the caller names: the argument, else $NORBA_SOCKET."""
    return socket or os.environ.get("NORBA_SOCKET") or None


def candidates(socket=None):
    """The sockets to try, in order."""
    named = named_socket(socket)
    if named:
        return [named]
    paths = []
    if os.geteuid() != 0 and _user_socket():
        paths.append(_user_socket())
    paths.append(SYSTEM_SOCKET)
    return paths


class Gone(Exception):
    """The service closed the connection."""


class Connection:
    """One connection to the service: requests out, replies and events in,
    newline-delimited JSON."""

    def __init__(self, path):
        self.path = path
        self.sock = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM | _socket.SOCK_CLOEXEC)
        try:
            self.sock.connect(path)
        except OSError:
            self.sock.close()
            raise
        self._buf = b""
        self._next_id = 1

    def close(self):
        self.sock.close()

    def send(self, message):
        try:
            self.sock.sendall((json.dumps(message, separators=(",", ":")) + "\n").encode())
        except OSError:
            raise Gone() from None

    def next(self):
        """The next message; Gone when the service closed the connection."""
        while b"\n" not in self._buf:
            try:
                data = self.sock.recv(65536)
            except InterruptedError:
                continue
            except OSError:
                data = b""
            if not data:
                raise Gone()
            self._buf += data
        line, self._buf = self._buf.split(b"\n", 1)
        try:
            message = json.loads(line)
        except ValueError:
            return {}
        return message if isinstance(message, dict) else {}

    def pending(self):
        """Whether a whole message waits in what was read already."""
        return b"\n" in self._buf

    def ask(self, op, on_event=None, also=None, **fields):
        """The final reply to a request; its events go to on_event. also:
        (another connection, handler) whose messages go to handler while
        this waits (a subscription's events)."""
        rid = self._next_id
        self._next_id += 1
        self.send(dict(fields, id=rid, op=op))
        while True:
            if also and not self.pending():
                other, handler = also
                drain(other, handler)
                ready, _, _ = select.select([self.sock, other.sock], [], [])
                if self.sock not in ready:
                    continue
            m = self.next()
            if m.get("id") != rid:
                continue
            if "event" in m:
                if on_event:
                    on_event(m)
                continue
            return m


def reach(socket=None, virtual_state=None, virtual=False):
    """The service that holds the receiver this process would open: a
    Connection after a ``hello``; None when none answers; ("denied", path)
    when one runs that this user may not reach. A process with the virtual
    receiver goes only to a service of the same state file; another to a
    service of real receivers, or to whatever the socket it names serves."""
    denied = None
    for path in candidates(socket):
        try:
            c = Connection(path)
        except OSError as e:
            if e.errno in (errno.EACCES, errno.EPERM):
                denied = path
            continue
        try:
            hello = c.ask("hello")
        except Gone:
            c.close()
            return None
        result = hello.get("result")
        state = result.get("virtual_state") if isinstance(result, dict) else None
        if not isinstance(result, dict):
            same = False
        elif virtual:
            same = isinstance(state, str) and state == virtual_state
        else:
            same = state is None or named_socket(socket) is not None
        if same:
            return c
        c.close()
        return None
    return ("denied", denied) if denied else None


def denied_message(path):
    return (f"the receiver is held by the norba service at {path}, which this user may not reach: join the group "
            "plugdev ('sudo adduser $USER plugdev', then log in again)")


# An error without the library's result (the failure is not the library's
# own): the result the code stands for.
_BY_CODE = {"no_receiver": -19, "unsupported": -12, "usage": -8, "failed": -1, "interrupted": -1}


def error(reply, operation, meaning=None):
    """The exception for a reply that failed: the library's result that the
    same failure gives (the error's ``result``, else one by its code), as
    error_for makes it for the direct call operation. The service's own line
    goes to the norba logger."""
    e = reply.get("error") if isinstance(reply.get("error"), dict) else {}
    message = str(e.get("message", ""))
    name = e.get("code", "failed")
    if message:
        log.error("%s", message)
    if name == "interrupted":
        return KeyboardInterrupt()
    code = e.get("result")
    if isinstance(code, bool) or not isinstance(code, int) or code >= 0:
        code = _BY_CODE.get(name, -1)
    return error_for(code, operation, meaning)


def run(conn, argv, receiver=None, files=(), on_event=None, also=None):
    """Runs a command line on the service's receiver: (final reply, its
    standard output, the files it sent back by name). files: dicts of the
    API's ``files``, their data as bytes."""
    sent = []
    for f in files:
        f = dict(f)
        if "data" in f:
            f["data"] = base64.b64encode(f["data"]).decode()
        sent.append(f)
    fields = {"argv": list(argv)}
    if sent:
        fields["files"] = sent
    if receiver is not None:
        fields["receiver"] = receiver
    out = []

    def event(m):
        if m.get("event") == "output" and m.get("stream") == "stdout":
            out.append(str(m.get("text", "")))
        if on_event:
            on_event(m)

    reply = conn.ask("run", on_event=event, also=also, **fields)
    back = {}
    returned = reply.get("files")
    if isinstance(returned, dict):
        for name, text in returned.items():
            try:
                back[name] = base64.b64decode(text, validate=True)
            except (TypeError, ValueError):
                pass
    return reply, "".join(out), back


def drain(conn, handler):
    """Hands the messages already sent on conn to handler, without waiting
    for more."""
    while True:
        if not conn.pending():
            ready, _, _ = select.select([conn.sock], [], [], 0)
            if not ready:
                return
        try:
            handler(conn.next())
        except Gone:
            return
