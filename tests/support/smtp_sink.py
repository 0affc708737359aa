"""A mail sink on loopback: a small SMTP server that keeps every message it is sent.

It speaks just enough SMTP for a server that sends mail without TLS or authentication (EHLO or
HELO, MAIL, RCPT, DATA, RSET, NOOP, QUIT), on 127.0.0.1 in a thread, so that a test can read
the mail Keycloak sends (an action link's key) rather than reach any mail service.
"""

from __future__ import annotations

import contextlib
import email
import email.policy
import socketserver
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass, field
from email.message import EmailMessage

__all__ = ["MailSink", "serving_mail_sink"]

_LOOPBACK = "127.0.0.1"


@dataclass
class MailSink:
    """Where the sink listens and what it was sent."""

    port: int = 0
    messages: list[EmailMessage] = field(default_factory=list)
    _arrived: threading.Condition = field(default_factory=threading.Condition)

    def keep(self, raw: bytes) -> None:
        message = email.message_from_bytes(raw, policy=email.policy.default)
        assert isinstance(message, EmailMessage)
        with self._arrived:
            self.messages.append(message)
            self._arrived.notify_all()

    def wait_for(self, recipient: str, timeout: float = 30.0) -> EmailMessage:
        """The first message sent to ``recipient``, waiting at most ``timeout`` seconds."""
        deadline = time.monotonic() + timeout
        with self._arrived:
            while True:
                for message in self.messages:
                    if recipient in str(message.get("To", "")):
                        return message
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no mail to {recipient} within {timeout} s")
                self._arrived.wait(left)


class _Session(socketserver.StreamRequestHandler):
    server: _Server

    def _reply(self, line: str) -> None:
        self.wfile.write(line.encode("ascii") + b"\r\n")
        self.wfile.flush()

    def handle(self) -> None:
        self._reply("220 sink.localhost ESMTP")
        while True:
            line = self.rfile.readline(4096)
            if not line:
                return
            verb = line.decode("ascii", "replace").strip().split(" ", 1)[0].upper()
            if verb == "EHLO":
                self.wfile.write(b"250-sink.localhost\r\n250 8BITMIME\r\n")
                self.wfile.flush()
            elif verb in ("HELO", "MAIL", "RCPT", "RSET", "NOOP"):
                self._reply("250 OK")
            elif verb == "DATA":
                self._reply("354 End data with <CR><LF>.<CR><LF>")
                self.server.sink.keep(self._data())
                self._reply("250 OK: kept")
            elif verb == "QUIT":
                self._reply("221 Bye")
                return
            else:
                self._reply("502 Command not implemented")

    def _data(self) -> bytes:
        lines: list[bytes] = []
        while True:
            line = self.rfile.readline(1 << 20)
            if not line or line in (b".\r\n", b".\n"):
                return b"".join(lines)
            # A leading dot of the text was doubled by the sender (RFC 5321, 4.5.2).
            lines.append(line[1:] if line.startswith(b"..") else line)


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, sink: MailSink) -> None:
        super().__init__((_LOOPBACK, 0), _Session)
        self.sink = sink


@contextlib.contextmanager
def serving_mail_sink() -> Iterator[MailSink]:
    """A mail sink served on loopback for one block."""
    sink = MailSink()
    server = _Server(sink)
    sink.port = server.server_address[1]
    thread = threading.Thread(target=server.serve_forever, name="mail-sink", daemon=True)
    thread.start()
    try:
        yield sink
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)
