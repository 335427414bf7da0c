"""A real kelvo-service for a probe: started on 127.0.0.1 with its own data
folder and database, spoken to the way the page speaks to it, and stopped at
the end. Codes are read from its output, where it prints them when no mail
server is set up."""

import json
import os
import re
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
import uuid


class Service:
    def __init__(self, binary, database=None, extra=()):
        self.folder = tempfile.TemporaryDirectory(prefix="kelvo-probe-")
        self.database = database or "sqlite://" + os.path.join(self.folder.name, "service.db")
        self.lines = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:0", "--database", self.database,
             "--data-dir", self.folder.name, "--ytdlp-releases", "", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        port = self.wait_for(r"listening on http://127\.0\.0\.1:(\d+)")
        self.base = "http://127.0.0.1:" + port

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)
            self.changed.notify_all()

    def wait_for(self, pattern, after=0):
        """The first group of the first output line from `after` on that matches."""
        with self.changed:
            index = after
            while True:
                while index < len(self.lines):
                    line = self.lines[index]
                    if line is None:
                        raise RuntimeError("the service ended:\n" + self.output())
                    found = re.search(pattern, line)
                    if found:
                        return found.group(1)
                    index += 1
                self.changed.wait()

    def output(self):
        return "\n".join(line for line in self.lines if line is not None)

    def alive(self):
        return self.process.poll() is None

    def request(self, path, fields=None, token=None):
        """The envelope of a POST (with fields) or GET (without), as a dict."""
        url = self.base + ("/api/v1" + path if path.startswith("/client/") else path)
        headers = {}
        data = None
        if token:
            headers["authorization"] = "Bearer " + token
        if fields is not None:
            boundary = uuid.uuid4().hex
            parts = []
            for name, value in list(fields.items()) + [("lang", "en"), ("app", "1024")]:
                parts.append("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (boundary, name, value))
            data = ("".join(parts) + "--%s--\r\n" % boundary).encode()
            headers["content-type"] = "multipart/form-data; boundary=" + boundary
        request = urllib.request.Request(url, data=data, headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return json.loads(answer.read().decode())
        except urllib.error.HTTPError as error:
            return json.loads(error.read().decode())

    def send_code(self, email):
        """Asks for a code for the address and answers the one the service printed."""
        mark = len(self.lines)
        sent = self.request("/client/customer/send/mail/code", {"email": email})
        if sent["state"] != 0:
            return None, sent
        return self.wait_for("Verification code for " + re.escape(email) + r": (\d{6})", mark), sent

    def sign_up(self, email, password="pa55word"):
        code, sent = self.send_code(email)
        if code is None:
            raise RuntimeError("no code: %s" % sent)
        made = self.request("/client/customer/signup",
                            {"email": email, "code": code, "password": password, "terms": "true"})
        if made["state"] != 0:
            raise RuntimeError("sign-up refused: %s" % made)
        return made["message"]["token"]

    def stop(self):
        if self.alive():
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.folder.cleanup()


class PageSocket:
    """The page's notification socket (frames.mjs) on one token: each line it
    prints, read as JSON: frames, and {"connected": true} and {"ended": why}."""

    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "frames.mjs")

    def __init__(self, base, token):
        self.lines = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen(["node", self.script, base, token], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            try:
                read = json.loads(line)
            except ValueError:
                read = {"said": line.rstrip("\n")}
            with self.changed:
                self.lines.append(read if isinstance(read, dict) else {"said": read})
                self.changed.notify_all()

    def seen(self, test=lambda line: True):
        with self.changed:
            return [line for line in self.lines if test(line)]

    def events(self, key):
        """The values of `key` in the lines that have it, in order."""
        return [line[key] for line in self.seen(lambda line: key in line)]

    def wait_until(self, test, seconds):
        """True once a line passing `test` came within `seconds`."""
        deadline = time.monotonic() + seconds
        with self.changed:
            while not any(test(line) for line in self.lines):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return True

    def wait_for(self, key, seconds):
        """True once a line with `key` came within `seconds`."""
        return self.wait_until(lambda line: key in line, seconds)

    def stop(self):
        self.process.kill()
        self.process.wait()


def backends():
    """(name, database) for every store a probe runs on: SQLite, and a fresh
    PostgreSQL database when KELVO_TEST_POSTGRES_URL names a server."""
    found = [("SQLite", None)]
    server = os.environ.get("KELVO_TEST_POSTGRES_URL")
    if server:
        found.append(("PostgreSQL", server))
    return found


class PostgresDatabase:
    """A database of its own on the test server, dropped at the end."""

    def __init__(self, server):
        self.server = server
        self.name = "kelvo_probe_" + uuid.uuid4().hex[:12]
        subprocess.run(["psql", server, "-qc", "CREATE DATABASE " + self.name], check=True)
        base, _, query = server.partition("?")
        self.url = base.rsplit("/", 1)[0] + "/" + self.name + ("?" + query if query else "")

    def drop(self):
        subprocess.run(["psql", self.server, "-qc", "DROP DATABASE IF EXISTS " + self.name + " WITH (FORCE)"],
                       check=False)


def run_on_every_backend(binary, probe):
    """Runs probe(service) on a fresh service for each store, side by side;
    exit status 0 when every run held."""
    results = {}

    def one(name, server):
        database = PostgresDatabase(server) if server else None
        service = None
        try:
            service = Service(binary, database.url if database else None)
            probe(service)
            results[name] = "held"
        except Exception as error:  # a failed check or a service that would not start
            results[name] = "FAILED: %r\n%s" % (error, service.output()[-4000:] if service else "")
        finally:
            if service:
                service.stop()
            if database:
                database.drop()

    threads = [threading.Thread(target=one, args=backend) for backend in backends()]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for name, result in results.items():
        print("  %s: %s" % (name, result))
    return 0 if all(result == "held" for result in results.values()) else 1
