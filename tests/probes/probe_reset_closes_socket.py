#!/usr/bin/env python3
"""A notification socket opened with a customer's token used to outlive it: a
password reset revoked the token, yet whoever held the socket went on
receiving the customer's frames, file addresses included. After the reset the
service says goodbye on that socket, while another customer's socket stays
open. With PostgreSQL the socket is held on a second instance, so the notice
crosses to it the frames' way."""

import sys
import time

from standalone import PageSocket, Service, run_on_every_backend

# Far longer than the notice takes; the hourly recheck of every token is far longer still.
PATIENCE = 30


def probe(service):
    victim = service.sign_up("victim@example.com")
    bystander = service.sign_up("bystander@example.com")
    second = Service(sys.argv[1], service.database) if service.database.startswith("postgres") else None
    held = PageSocket((second or service).base, victim)
    other = PageSocket(service.base, bystander)
    try:
        assert held.wait_for("connected", PATIENCE), "the victim's socket did not connect: %s" % held.lines
        assert other.wait_for("connected", PATIENCE), "the other socket did not connect: %s" % other.lines

        code, sent = service.send_code("victim@example.com")
        assert code, sent
        reset = service.request("/client/customer/reset/password",
                                 {"name": "victim@example.com", "code": code, "password": "n3wpass55"})
        assert reset["state"] == 0, reset

        assert held.wait_for("ended", PATIENCE), "the socket of the revoked token is still open: %s" % held.lines
        assert held.events("ended")[0] == "io server disconnect", "ended without a goodbye: %s" % held.lines
        # The page gives up after a goodbye; it would not come back on the old token.
        time.sleep(3)
        assert held.events("connected") == [True], "the socket came back: %s" % held.lines
        assert other.events("ended") == [], "the other customer's socket was closed: %s" % other.lines
        assert other.process.poll() is None

        assert service.request("/client/customer/get/info", token=victim)["state"] != 0, "the old token still works"
        renewed = PageSocket((second or service).base, reset["message"]["token"])
        try:
            assert renewed.wait_for("connected", PATIENCE), "the new token's socket: %s" % renewed.lines
        finally:
            renewed.stop()
    finally:
        held.stop()
        other.stop()
        if second:
            second.stop()


if __name__ == "__main__":
    sys.exit(run_on_every_backend(sys.argv[1], probe))
