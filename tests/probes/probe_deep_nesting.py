#!/usr/bin/env python3
"""One signed-in request with data nested 100,000 levels deep (about 200 KB,
well under the body limit) once ended the process: writing it back out
recursed once per level until a worker's stack overflowed. It is refused with
a readable reason, and the same process goes on serving."""

import sys

from standalone import run_on_every_backend


def probe(service):
    token = service.sign_up("deep@example.com")
    deep = '{"a":' + "[" * 100_000 + "]" * 100_000 + "}"
    answer = service.request("/client/parse/video/native/sync",
                             {"jobId": "111111111111111111", "url": "http://127.0.0.1:9/v", "data": deep}, token)
    assert answer == {"state": 1, "message": "The data is nested too deeply."}, answer
    assert service.alive(), "the process ended"
    info = service.request("/client/customer/get/info", token=token)
    assert info["state"] == 0, info
    listed = service.request("/client/customer/job/page", {"pageNo": "1", "pageSize": "20"}, token)
    assert listed["state"] == 0 and listed["message"]["count"] == 0, listed


if __name__ == "__main__":
    sys.exit(run_on_every_backend(sys.argv[1], probe))
