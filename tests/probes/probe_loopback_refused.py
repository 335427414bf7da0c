#!/usr/bin/env python3
"""A link or a manifest from outside used to make yt-dlp and FFmpeg reach into
the service's own machine. Parses (the real yt-dlp) and merges (of records a
site could give, from a stand-in yt-dlp) are refused with a readable reason
that names no address, and listeners on the refused addresses see nothing
connect: 127.0.0.1 and 127.0.0.2 themselves and "localhost" on a standalone
service as it starts by default; on one that lets loopback through but for
those two addresses, a redirect to them from an allowed address, and HLS and
DASH manifests there listing them. Covers, which the service fetches itself
rather than through the tools' proxy, follow the same rules. That service
still reads a file and a cover on an allowed loopback address, as one trying
the service with local files would. The store plays no part here: SQLite only."""

import base64
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import urllib.error
import urllib.parse
import urllib.request

from standalone import PageSocket, Service

PARSE_REFUSED = "This link leads to an address the service may not reach."
MERGE_REFUSED = "The video could not be prepared: its streams lead to an address the service may not reach."
PATIENCE = 120


class Site(threading.Thread):
    """A web server on one loopback address over a folder, counting the
    connections made to it; /redirect?to=ADDRESS answers a redirect there."""

    def __init__(self, host, folder):
        super().__init__(daemon=True)
        site = self
        self.connections = 0
        self.lock = threading.Lock()

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=folder, **kwargs)

            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path.startswith("/redirect?"):
                    target = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)["to"][0]
                    self.send_response(302)
                    self.send_header("Location", target)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                super().do_GET()

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def verify_request(self, request, client):
                with site.lock:
                    site.connections += 1
                return True

        self.server = Server((host, 0), Handler)
        self.origin = "http://%s:%d" % (host, self.server.server_address[1])
        self.start()

    def run(self):
        self.server.serve_forever()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def make_media(folder):
    """A two-second clip with sound as a plain MP4, as HLS (TS segments) and as DASH."""
    run = lambda *args: subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)
    clip = os.path.join(folder, "clip.mp4")
    run("-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=25", "-f", "lavfi", "-i",
        "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
        "-c:a", "aac", "-shortest", "-movflags", "+faststart", clip)
    run("-f", "lavfi", "-i", "color=c=red:size=16x16", "-frames:v", "1", os.path.join(folder, "cover.png"))
    os.makedirs(os.path.join(folder, "hls"))
    run("-i", clip, "-c", "copy", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
        "-hls_segment_filename", os.path.join(folder, "hls", "s%03d.ts"), os.path.join(folder, "hls", "media.m3u8"))
    os.makedirs(os.path.join(folder, "dash"))
    run("-i", clip, "-c", "copy", "-f", "dash", "-seg_duration", "1", "-use_template", "1", "-use_timeline", "0",
        os.path.join(folder, "dash", "manifest.mpd"))


def write_manifests(folder, hls_segments_at, dash_segments_at):
    """list.m3u8 and list.mpd beside the media: the same streams, their
    segments named by absolute addresses on other hosts."""
    with open(os.path.join(folder, "hls", "media.m3u8")) as f:
        playlist = f.read()
    playlist = re.sub(r"^(s\d+\.ts)$", lambda m: hls_segments_at + "/hls/" + m.group(1), playlist, flags=re.M)
    with open(os.path.join(folder, "list.m3u8"), "w") as f:
        f.write(playlist)
    with open(os.path.join(folder, "dash", "manifest.mpd")) as f:
        mpd = f.read()
    mpd = mpd.replace("<Period", "<BaseURL>%s/dash/</BaseURL>\n\t<Period" % dash_segments_at, 1)
    with open(os.path.join(folder, "list.mpd"), "w") as f:
        f.write(mpd)


def split_streams(video, audio=None, protocol="http"):
    """The record of a site with separate video and audio streams at these addresses."""
    return {"title": "probe", "formats": [
        {"format_id": "v", "url": video, "protocol": protocol, "vcodec": "avc1", "acodec": "none", "ext": "mp4",
         "video_ext": "mp4", "height": 120},
        {"format_id": "a", "url": audio or video, "protocol": protocol, "vcodec": "none", "acodec": "mp4a",
         "ext": "m4a", "audio_ext": "m4a"}]}


class Records:
    """A yt-dlp that answers https://records.example/NAME with the record
    written under NAME, and hands every other link to the real yt-dlp."""

    def __init__(self, folder):
        real = shutil.which("yt-dlp")
        assert real, "no yt-dlp on PATH: the parses need the real one"
        self.folder = folder
        self.path = os.path.join(folder, "yt-dlp")
        with open(self.path, "w") as f:
            f.write('#!/bin/sh\nfor a; do case "$a" in https://records.example/*) cat "%s/${a##*/}.json"; exit 0;; '
                    'esac; done\nexec "%s" "$@"\n' % (folder, real))
        os.chmod(self.path, 0o755)

    def link(self, name, record):
        with open(os.path.join(self.folder, name + ".json"), "w") as f:
            json.dump(record, f)
        return "https://records.example/" + name


class Customer:
    """One account on a service, with the page's socket open for its frames."""

    jobs = 100000

    def __init__(self, service, email):
        self.service = service
        self.token = service.sign_up(email)
        self.socket = PageSocket(service.base, self.token)
        assert self.socket.wait_for("connected", PATIENCE), self.socket.lines

    def parse(self, link):
        Customer.jobs += 1
        job = str(Customer.jobs)
        return job, self.service.request("/client/parse/video", {"url": link, "jobId": job}, self.token)

    def merge(self, link):
        """The final frame of a merge of the parse's one row, or an answer other than SUCCESS."""
        job, parsed = self.parse(link)
        assert parsed["state"] == 0, "%s: %s" % (link, parsed)
        quality, address = next(iter(parsed["message"]["video"].items()))
        assert "/video_merge?" in address, "not a merge link: %s" % address
        params = urllib.parse.parse_qs(urllib.parse.urlsplit(address).query)["params"][0]
        query = urllib.parse.urlencode({"params": params, "mode": "WEBSOCKET", "jobId": job, "quality": quality})
        request = urllib.request.Request(self.service.base + "/video_merge?" + query,
                                         headers={"authorization": "Bearer " + self.token})
        with urllib.request.urlopen(request, timeout=60) as answer:
            taken = answer.read().decode()
        if taken != "SUCCESS":
            return {"method": "not taken", "result": taken}
        final = lambda line: line.get("jobId") == job and line.get("method", "").endswith(("_SUCCESS", "_ERROR"))
        assert self.socket.wait_until(final, PATIENCE), "no final frame for %s" % link
        return self.socket.seen(final)[0]

    def stop(self):
        self.socket.stop()


def cover(service, address):
    """The status of the service's cover route for the address."""
    query = "url=" + base64.b64encode(address.encode()).decode()
    try:
        with urllib.request.urlopen(service.base + "/dimg?" + query, timeout=60) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code


def refused_parse(customer, link):
    _, answer = customer.parse(link)
    assert answer == {"state": 1, "message": PARSE_REFUSED}, "parse of %s: %s" % (link, answer)


def refused_merge(customer, link):
    frame = customer.merge(link)
    assert frame["method"] == "PREPARE_DOWNLOAD_ERROR" and frame["result"] == MERGE_REFUSED, frame


def main(binary):
    work = tempfile.mkdtemp(prefix="kelvo-probe-loopback-")
    media = os.path.join(work, "media")
    os.makedirs(media)
    make_media(media)
    records = Records(work)
    # The refused addresses serve the same media, so a connection let through
    # would be a merge that works, not one that fails for another reason.
    first, second, allowed = Site("127.0.0.1", media), Site("127.0.0.2", media), Site("127.0.0.3", media)
    write_manifests(media, second.origin, first.origin)
    by_name = first.origin.replace("127.0.0.1", "localhost")
    started = []
    try:
        # As a public service starts: no loopback at all.
        strict = Service(binary, extra=["--ytdlp", records.path, "--parses-per-customer", "0",
                                        "--merges-per-customer", "0", "--parse-limit", "0", "--merge-limit", "0"])
        started.append(strict)
        customer = Customer(strict, "strict@example.com")
        started.append(customer)
        for n, target in enumerate((first.origin, second.origin, by_name)):
            refused_parse(customer, target + "/clip.mp4")
            assert cover(strict, target + "/cover.png") == 403, target
            refused_merge(customer, records.link("direct%d" % n, split_streams(target + "/clip.mp4?v",
                                                                               target + "/clip.mp4?a")))

        # Loopback let through but for 127.0.0.1 and 127.0.0.2, which stand
        # for the private network: 127.0.0.3 is a site outside.
        relaxed = Service(binary, extra=["--ytdlp", records.path, "--allow-loopback-destinations",
                                         "--refuse-destination", "127.0.0.1", "--refuse-destination", "127.0.0.2",
                                         "--parses-per-customer", "0", "--merges-per-customer", "0",
                                         "--parse-limit", "0", "--merge-limit", "0"])
        started.append(relaxed)
        customer = Customer(relaxed, "relaxed@example.com")
        started.append(customer)
        for n, target in enumerate((second.origin, by_name)):
            redirect = allowed.origin + "/redirect?to=" + urllib.parse.quote(target + "/clip.mp4", safe="")
            refused_parse(customer, redirect)
            assert cover(relaxed, target + "/cover.png") == 403, target
            assert cover(relaxed, allowed.origin + "/redirect?to=" + urllib.parse.quote(target + "/cover.png", safe="")) == 403
            refused_merge(customer, records.link("redirect%d" % n, split_streams(redirect + "&v", redirect + "&a")))
        refused_merge(customer, records.link("hls", split_streams(allowed.origin + "/list.m3u8",
                                                                  protocol="m3u8_native")))
        refused_merge(customer, records.link("dash", split_streams(allowed.origin + "/list.mpd")))
        # The manifest read by the real yt-dlp: whatever the parse makes of
        # it, nothing reaches the segments' host.
        _, answer = customer.parse(allowed.origin + "/list.m3u8")
        print("  parse of an HLS list on refused hosts: %s" % json.dumps(answer)[:300])

        # The same service reads what an allowed loopback address serves.
        _, answer = customer.parse(allowed.origin + "/clip.mp4")
        assert answer["state"] == 0 and answer["message"]["video"], "parse of an allowed file: %s" % answer
        frame = customer.merge(records.link("allowed", split_streams(allowed.origin + "/clip.mp4?v",
                                                                     allowed.origin + "/clip.mp4?a")))
        assert frame["method"] == "PREPARE_DOWNLOAD_SUCCESS", "merge of an allowed file: %s" % frame
        assert cover(relaxed, allowed.origin + "/cover.png") == 200, "a cover on an allowed address"

        assert first.connections == 0, "%d connections reached 127.0.0.1" % first.connections
        assert second.connections == 0, "%d connections reached 127.0.0.2" % second.connections
        assert allowed.connections > 0, "the allowed site was never reached"
        print("  held: nothing reached 127.0.0.1 or 127.0.0.2; %d connections to the allowed site"
              % allowed.connections)
        return 0
    except Exception as error:  # a failed check or a service that would not start
        print("  FAILED: %r" % error)
        for service in started:
            if isinstance(service, Service):
                print(service.output()[-3000:])
        return 1
    finally:
        for thing in reversed(started):
            thing.stop()
        for site in (first, second, allowed):
            site.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
