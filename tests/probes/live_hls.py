"""A live HLS stream on 127.0.0.1 that never ends: every second one more
segment of those in the folder given, in order, and no end mark, so a
reader waits for more once they are all out.

Usage: python3 live_hls.py FOLDER   prints the port, then serves until killed."""
import http.server
import os
import sys
import time

folder = sys.argv[1]
segments = sorted(name for name in os.listdir(folder) if name.endswith(".ts"))
started = time.monotonic()


class Live(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/live.m3u8"):
            first = min(int(time.monotonic() - started), len(segments) - 3)
            lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:1", f"#EXT-X-MEDIA-SEQUENCE:{first}"]
            for n in range(first, first + 3):
                lines += ["#EXTINF:1.0,", f"/{segments[n]}"]
            body = ("\n".join(lines) + "\n").encode()
            kind = "application/vnd.apple.mpegurl"
        elif self.path.lstrip("/") in segments:
            with open(os.path.join(folder, self.path.lstrip("/")), "rb") as f:
                body = f.read()
            kind = "video/mp2t"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Live)
print(server.server_address[1], flush=True)
server.serve_forever()
