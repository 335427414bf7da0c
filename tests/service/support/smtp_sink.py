"""A mail server on 127.0.0.1 for the service tests (Debian's python3-aiosmtpd).

Prints "listening PORT" once it accepts connections, then each message it takes
between "MAIL FROM <sender> TO <recipients>" and "END MAIL". A recipient whose
address starts with "bounce" is refused, as a server refuses an unknown mailbox.
"""
import asyncio
import sys

from aiosmtpd.smtp import SMTP


class Keep:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("bounce"):
            return "550 5.1.1 no such mailbox"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        text = envelope.content.decode("utf-8", "replace")
        print(f"MAIL FROM {envelope.mail_from} TO {','.join(envelope.rcpt_tos)}\n{text}\nEND MAIL", flush=True)
        return "250 OK"


def main():
    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(
        loop.create_server(lambda: SMTP(Keep(), hostname="sink.test"), "127.0.0.1", 0)
    )
    print(f"listening {server.sockets[0].getsockname()[1]}", flush=True)
    try:
        loop.run_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
