#!/usr/bin/env python3
"""A small HTTP server for the tests, on 127.0.0.1 only.

    http_fixture.py --root DIR [--log FILE] [--rate B/s] [--shared-rate B/s] [--extra KEY=VALUE ...]
                    [--tls CERT KEY]

Listens on port 0 and prints "PORT <n>" as its first line of stdout (then flushes), serves the
files under DIR, and runs until it is killed (SIGTERM/SIGINT).

Files are served with Content-Length, Range (one "bytes=N-" or "bytes=N-M" range, answered with
206 and Content-Range; a start at or past the end gives 416) and HEAD. A request path may start with
option segments, each beginning with "~", that shape the answer; the rest of the path names the file:

    ~nolen        no Content-Length; the connection closes after the body
    ~cut=N        the body stops after N bytes and the connection closes (the length announced, if any,
                  is still the full one)
    ~rate=N       this request is sent at N bytes a second at most
    ~norange      Range is ignored: always 200 with the whole file
    ~badrange     Range is ignored as well, but the 200 announces the length the range asked for (the
                  file's length less the range's start) and sends the whole file
    ~chunked      the body is sent chunked, without Content-Length
    ~badchunk=N   as ~chunked, but after N bytes comes a chunk-size line that is no number ("zz"), then the
                  rest of the body as it is, and the connection closes
    ~plainchunked "Transfer-Encoding: chunked" over the body as it is (no chunks); the connection closes
                  after it
    ~gzip         the body is the file gzip-compressed, with "Content-Encoding: gzip" and the compressed
                  length, whatever the request asked for (Range is ignored: always 200)
    ~encoding=E   "Content-Encoding: E" over the file's own bytes
    ~type=T       "Content-Type: T" (T percent-decoded: "text%2Fhtml") in place of "application/octet-stream"
    ~from0        a Range is answered 206 with the whole file, "bytes 0-<last>/<size>", wherever the
                  range began (a 206 that does not fit the request)
    ~innerstatus  the answer's headers hold a status line of their own, "HTTP/1.1 206 Partial Content",
                  and a Content-Range from the range's start (0 without a Range): the answer stays the
                  200 with the whole file
    ~cutonce=N    as ~cut=N for the first request of this path only
    ~short=N      Range is ignored: always 200, whose Content-Length and body are the file less its last N bytes
    ~early=N      a Range "bytes=F-" is answered 206 with the Content-Length of the rest of the file (size - F)
                  but the Content-Range "bytes F-<size-1-N>/<size>", and the body begins N bytes early (at F-N)
    ~redirect     302 to the same path without this segment
    ~location=L   302 with the Location header L (percent-decoded to bytes, sent as they are: it may
                  hold blanks, "$", bytes above 127 or control bytes)
    ~stall=N      the body stops after N bytes and the connection stays open, silent, until the
                  client closes it (a stalled server)
    ~status=N     answers status N with a short text body, whatever the file
    ~delay=MS     waits MS milliseconds before answering
    ~auth=U:P     answers 407 unless Proxy-Authorization is Basic U:P (for proxy tests)
    ~etag         "ETag" with a strong tag of the file's bytes (a hash of them)
    ~lastmod      "Last-Modified" with the file's modification time
    ~noifrange    If-Range is ignored (without it, a Range whose If-Range names neither the file's ETag, with ~etag,
                  nor its Last-Modified, with ~lastmod, is answered 200 with the whole file)

A request with an absolute address ("GET http://host:port/path", as sent to a proxy) is served as
its path. --rate limits every request; --shared-rate is one budget shared by all connections.
--tls serves https with the certificate and key files (PEM) instead of plain http.

Every request is logged as one JSON line to --log: {"time", "method", "path", "headers", "status",
"sent"}; "headers" keeps every header as sent (a list of [name, value] pairs).

Extra routes: when tests/support/http_routes_update.py (next to this file) exists, it is loaded and
its function register(routes) is called with a Routes object. A module adds handlers with
routes.add(method, path, fn); a path ending in "/" matches every path below it. fn(req) gets the
request handler, which offers: req.path_only (the path without query), req.query (dict of lists),
req.body (the request body, bytes), req.fixture (the server: .root, .extra dict from --extra,
.lock), and req.reply(status, data=b"", headers=None) to answer. The reply is logged like any other.
"""

import argparse
import base64
import email.utils
import gzip
import hashlib
import importlib.util
import json
import os
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Routes:
    def __init__(self):
        self.items = []

    def add(self, method, path, fn):
        self.items.append((method.upper(), path, fn))

    def find(self, method, path):
        for m, p, fn in self.items:
            if m != method:
                continue
            if p == path or (p.endswith("/") and path.startswith(p)):
                return fn
        return None


class SharedRate:
    """One byte budget per second shared by all connections (a token bucket)."""

    def __init__(self, rate):
        self.rate = rate
        self.lock = threading.Lock()
        self.tokens = 0.0
        self.last = time.monotonic()

    def take(self, n):
        """Waits until n bytes may go; returns how many may go now (<= n)."""
        while True:
            with self.lock:
                now = time.monotonic()
                self.tokens = min(self.tokens + (now - self.last) * self.rate, self.rate / 10.0 + n)
                self.last = now
                if self.tokens >= 1:
                    got = int(min(n, self.tokens))
                    self.tokens -= got
                    return got
            time.sleep(0.005)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fixture/1"

    def log_message(self, fmt, *args):  # quiet on stderr
        pass

    # ---- helpers for route modules
    def reply(self, status, data=b"", headers=None):
        if isinstance(data, str):
            data = data.encode()
        self.send_response(status)
        hdrs = {"Content-Length": str(len(data))}
        hdrs.update(headers or {})
        for k, v in hdrs.items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        self._sent = len(data)
        self._status = status

    # ---- internals
    def _log(self):
        srv = self.server
        if not srv.log_path:
            return
        entry = {
            "time": time.time(),
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "status": getattr(self, "_status", 0),
            "sent": getattr(self, "_sent", 0),
        }
        with srv.lock:
            with open(srv.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def _split(self):
        raw = self.path
        if "://" in raw.split("?", 1)[0]:
            raw = urllib.parse.urlsplit(raw)._replace(scheme="", netloc="").geturl() or "/"
        parts = urllib.parse.urlsplit(raw)
        self.path_only = parts.path
        self.query = urllib.parse.parse_qs(parts.query)
        opts = {}
        segs = [s for s in parts.path.split("/")]
        rest = []
        i = 1  # segs[0] is "" before the leading "/"
        while i < len(segs) and segs[i].startswith("~"):
            key, _, val = segs[i][1:].partition("=")
            opts[key] = val
            i += 1
        rest = segs[i:]
        return opts, "/" + "/".join(rest), segs

    def _send_body(self, f, count, rate):
        srv = self.server
        start = time.monotonic()
        sent = 0
        while sent < count:
            chunk = min(65536, count - sent)
            if rate:
                chunk = min(chunk, max(1, rate // 20))
            if srv.shared:
                chunk = srv.shared.take(chunk)
            data = f.read(chunk)
            if not data:
                break
            try:
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                break
            sent += len(data)
            self._sent = sent
            if rate:
                ahead = sent / rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)
        return sent

    def _handle(self):
        self._status = 0
        self._sent = 0
        try:
            self._serve()
        finally:
            self._log()

    def _serve(self):
        srv = self.server
        opts, rel, segs = self._split()
        length = int(self.headers.get("Content-Length") or 0)
        self.body = self.rfile.read(length) if length > 0 else b""
        fn = srv.routes.find(self.command, self.path_only)
        if fn is not None:
            fn(self)
            return
        if "delay" in opts:
            time.sleep(int(opts["delay"] or 0) / 1000.0)
        if "auth" in opts:
            want = "Basic " + base64.b64encode(opts["auth"].encode()).decode()
            if self.headers.get("Proxy-Authorization") != want:
                self.reply(407, b"proxy authentication required\n",
                           {"Proxy-Authenticate": 'Basic realm="fixture"'})
                return
        if "status" in opts:
            code = int(opts["status"] or 500)
            self.reply(code, ("status %d\n" % code).encode())
            return
        if "location" in opts:
            # send_header writes latin-1: each byte goes as it is.
            where = urllib.parse.unquote_to_bytes(opts["location"]).decode("latin-1")
            self.reply(302, b"moved\n", {"Location": where})
            return
        if "redirect" in opts:
            keep = [s for s in segs[1:] if s != "~redirect"]
            self.reply(302, b"moved\n", {"Location": "/" + "/".join(keep)})
            return
        if self.command not in ("GET", "HEAD"):
            self.reply(405, b"method not allowed\n")
            return
        name = urllib.parse.unquote(rel)
        full = os.path.realpath(os.path.join(srv.root, name.lstrip("/")))
        if not (full == srv.root or full.startswith(srv.root + os.sep)) or not os.path.isfile(full):
            self.reply(404, b"not found\n")
            return
        if "gzip" in opts:
            with open(full, "rb") as f:
                packed = gzip.compress(f.read())
            self.reply(200, packed, {"Content-Type": "application/octet-stream", "Content-Encoding": "gzip"})
            return
        size = os.path.getsize(full)
        first, last = 0, size - 1
        status = 200
        rng = self.headers.get("Range")
        validators = {}
        if "etag" in opts:
            with open(full, "rb") as f:
                validators["ETag"] = '"%s"' % hashlib.sha256(f.read()).hexdigest()[:20]
        if "lastmod" in opts:
            validators["Last-Modified"] = email.utils.formatdate(os.path.getmtime(full), usegmt=True)
        if_range = self.headers.get("If-Range")
        if rng and if_range is not None and "noifrange" not in opts and if_range not in validators.values():
            rng = None
        announced = None
        early = int(opts["early"]) if opts.get("early") else None
        if "short" in opts:
            last = max(-1, size - 1 - int(opts["short"] or 0))
            rng = None
        if rng and "from0" in opts and rng.startswith("bytes="):
            status = 206
        elif rng and "badrange" in opts and rng.startswith("bytes="):
            try:
                announced = max(0, size - int(rng[6:].split("-")[0]))
            except ValueError:
                announced = None
        elif rng and "norange" not in opts and "innerstatus" not in opts and rng.startswith("bytes="):
            a, _, b = rng[6:].split(",")[0].partition("-")
            try:
                first = int(a) if a else max(0, size - int(b))
                last = min(int(b), size - 1) if (a and b) else size - 1
            except ValueError:
                first, last = 0, size - 1
            if first >= size:
                self.reply(416, b"", {"Content-Range": "bytes */%d" % size})
                return
            status = 206
        count = last - first + 1
        named_last = last
        if status == 206 and early is not None and first >= early:
            named_last = last - early
            first -= early
        self.send_response(status)
        self.send_header("Content-Type", urllib.parse.unquote(opts.get("type", "")) or "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        for k, v in validators.items():
            self.send_header(k, v)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first + (last - named_last), named_last, size))
        if "innerstatus" in opts:
            asked = 0
            if rng and rng.startswith("bytes="):
                try:
                    asked = int(rng[6:].split("-")[0])
                except ValueError:
                    asked = 0
            self._headers_buffer.append(b"HTTP/1.1 206 Partial Content\r\n")
            self.send_header("Content-Range", "bytes %d-%d/%d" % (asked, size - 1, size))
        if "encoding" in opts:
            self.send_header("Content-Encoding", opts["encoding"])
        nolen = "nolen" in opts
        badchunk = int(opts["badchunk"]) if opts.get("badchunk") else None
        plainchunked = "plainchunked" in opts
        chunked = "chunked" in opts or badchunk is not None
        closes = nolen or announced is not None or badchunk is not None or plainchunked
        if closes:
            self.send_header("Connection", "close")
            self.close_connection = True
        if chunked or plainchunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif not nolen:
            self.send_header("Content-Length", str(count if announced is None else announced))
        self.end_headers()
        self._status = status
        if self.command == "HEAD":
            return
        cut = int(opts["cut"]) if opts.get("cut") else None
        if opts.get("cutonce"):
            with srv.lock:
                if self.path not in srv.cut_done:
                    srv.cut_done.add(self.path)
                    cut = int(opts["cutonce"])
        if cut is not None and cut < count:
            count = cut
            self.close_connection = True
        stall = int(opts["stall"]) if opts.get("stall") else None
        if stall is not None and stall < count:
            count = stall
        rate = int(opts["rate"]) if opts.get("rate") else srv.rate
        with open(full, "rb") as f:
            f.seek(first)
            if chunked:
                data = f.read(count)
                framed = len(data) if badchunk is None else min(badchunk, len(data))
                step = 256
                for at in range(0, framed, step):
                    piece = data[at:min(at + step, framed)]
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                if badchunk is None:
                    self.wfile.write(b"0\r\n\r\n")
                else:
                    self.wfile.write(b"zz\r\n" + data[framed:])
                self._sent = len(data)
            else:
                self._send_body(f, count, rate)
        if stall is not None:
            self.wfile.flush()
            self.close_connection = True
            while True:  # silent until the client gives up (or the server ends)
                ready, _, _ = select.select([self.connection], [], [], 1.0)
                if ready:
                    try:
                        if not self.connection.recv(1, socket.MSG_PEEK):
                            break
                    except OSError:
                        break
        if cut is not None or closes:
            try:
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    do_GET = _handle
    do_HEAD = _handle
    do_POST = _handle
    do_PUT = _handle


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def load_extra_routes(routes):
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "http_routes_update.py")
    if not os.path.exists(path):
        return
    spec = importlib.util.spec_from_file_location("http_routes_update", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    mod.register(routes)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--log", default="")
    ap.add_argument("--rate", type=int, default=0)
    ap.add_argument("--shared-rate", type=int, default=0)
    ap.add_argument("--extra", action="append", default=[])
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = ap.parse_args()

    srv = Server(("127.0.0.1", 0), Handler)
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    srv.root = os.path.realpath(args.root)
    srv.log_path = args.log
    srv.rate = args.rate
    srv.shared = SharedRate(args.shared_rate) if args.shared_rate > 0 else None
    srv.lock = threading.Lock()
    srv.cut_done = set()
    srv.extra = dict(e.partition("=")[::2] for e in args.extra)
    srv.routes = Routes()
    load_extra_routes(srv.routes)
    print("PORT %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
