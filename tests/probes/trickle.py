"""Serves one file on 127.0.0.1 slowly: a tenth of it a second, so a merge of
it takes about ten seconds.

Usage: python3 trickle.py FILE   prints the port, then serves until killed."""
import http.server
import sys
import time

with open(sys.argv[1], "rb") as f:
    content = f.read()


class Trickle(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "video/mp4")
        self.send_header("Content-Length", str(len(content)))
        self.end_headers()
        step = max(1, len(content) // 10)
        for start in range(0, len(content), step):
            self.wfile.write(content[start:start + step])
            self.wfile.flush()
            time.sleep(1)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Trickle)
print(server.server_address[1], flush=True)
server.serve_forever()
