#!/usr/bin/env python3
"""A six-digit code guessed across resends: each new code used to start its
tries again. Wrong codes now count per address across resends; the 11th try
is refused even with the right code, and no further code is sent, for a day.
One resend means one wait of the service's minute between codes."""

import sys
import time

from standalone import run_on_every_backend

ADDRESS = "guessed@example.com"
LOCKED = "Too many wrong codes were entered for this address; codes for it are paused for a day."
WRONG = "The code is wrong or has expired."


def reset(service, code):
    return service.request("/client/customer/reset/password", {"name": ADDRESS, "code": code, "password": "n3wpass"})


def wrong(code):
    return "000000" if code != "000000" else "000001"


def probe(service):
    # No account is needed: codes go to any well-formed address, and a name
    # without an account is answered like a wrong code.
    code = None
    for resend in range(2):
        if resend:
            time.sleep(61)  # the service's wait between two codes for one address
        code, sent = service.send_code(ADDRESS)
        assert code, sent
        for _ in range(5):
            answer = reset(service, wrong(code))
            assert answer == {"state": 1, "message": WRONG}, answer
    answer = reset(service, code)
    assert answer == {"state": 1, "message": LOCKED}, "the 11th try, with the right code: %s" % answer
    code, sent = service.send_code(ADDRESS)
    assert code is None and sent == {"state": 1, "message": LOCKED}, sent
    other, sent = service.send_code("someone-else@example.com")
    assert other, "another address is not locked: %s" % sent


if __name__ == "__main__":
    sys.exit(run_on_every_backend(sys.argv[1], probe))
