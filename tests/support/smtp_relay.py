#!/usr/bin/python3
"""A real SMTP server (aiosmtpd) on a loopback port for the mail tests, run
by Debian's own python3, which python3-aiosmtpd installs for.

Every message it accepts is kept, exactly as it arrived, as one file in the
folder given; the envelope's recipients come first, one "X-Relay-Rcpt:" line
each. It can also refuse: recipients that contain a --reject text get 550 at
RCPT, --defer-once answers 451 to the first DATA of every Message-ID, and
--hold waits that many seconds after keeping a message before saying 250.
With --tls-cert and --tls-key it offers STARTTLS and takes mail only after
it; with --auth USER:PASSWORD it takes mail only after that AUTH.
It says "relay listening on PORT" on standard error once it takes mail and
"session from HOST:PORT" at each client's EHLO, and stops on SIGTERM or
SIGINT.
"""
import argparse
import asyncio
import email.parser
import itertools
import os
import signal
import ssl
import sys
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Handler:
    def __init__(self, args):
        self.args = args
        self.deferred = set()
        self.numbers = itertools.count()
        self.lock = threading.Lock()

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        # One line per connection (EHLO comes again after STARTTLS, from the same peer).
        print("session from %s:%d" % session.peer[:2], file=sys.stderr, flush=True)
        session.host_name = hostname
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if any(text in address for text in self.args.reject):
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 Ok"

    async def handle_DATA(self, server, session, envelope):
        content = envelope.original_content or b""
        headers = email.parser.BytesHeaderParser().parsebytes(content)
        message_id = headers.get("Message-ID", "")
        if self.args.defer_once:
            with self.lock:
                first = message_id not in self.deferred
                self.deferred.add(message_id)
            if first:
                return "451 4.3.0 Try again later"
        with self.lock:
            number = next(self.numbers)
        name = "%d-%d-%06d" % (time.time_ns(), os.getpid(), number)
        envelope_lines = b"".join(b"X-Relay-Rcpt: " + r.encode() + b"\r\n" for r in envelope.rcpt_tos)
        temporary = os.path.join(self.args.dir, "." + name + ".tmp")
        with open(temporary, "wb") as out:
            out.write(envelope_lines + content)
        os.rename(temporary, os.path.join(self.args.dir, name + ".eml"))
        if self.args.hold:
            await asyncio.sleep(self.args.hold)
        return "250 2.0.0 Ok: queued as %s" % name


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--reject", action="append", default=[])
    parser.add_argument("--defer-once", action="store_true")
    parser.add_argument("--hold", type=float, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--auth")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    options = {}
    if args.tls_cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        options.update(tls_context=context, require_starttls=True)
    if args.auth:
        user, password = args.auth.split(":", 1)

        def authenticate(server, session, envelope, mechanism, auth_data):
            ok = auth_data.login == user.encode() and auth_data.password == password.encode()
            return AuthResult(success=ok)

        options.update(authenticator=authenticate, auth_required=True,
                       auth_require_tls=bool(args.tls_cert))
    controller = Controller(Handler(args), hostname="127.0.0.1", port=args.port, **options)
    controller.start()
    print("relay listening on %d" % args.port, file=sys.stderr, flush=True)
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    controller.stop()


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    main()
