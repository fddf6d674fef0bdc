#!/usr/bin/python3
"""Local HTTP(S) server for the network library's tests.

Prints its port on the first line of standard output, then serves until
killed. Every request (line and headers) is appended as one JSON line to the
log file given with --log, so tests can check what reached the server.

Paths:
  /bytes/N          N bytes of a known pattern (byte i is (i * 7 + 3) % 251);
                    honours "Range: bytes=a-b" and "bytes=a-" with 206
  /status/C         status C with a short body
  /redirect/N       302 to /bytes/N
  /stall            headers, a few bytes, then silence for 30 s
  /echo             answers the request body back (any method); the header
                    X-Received-Length gives its length
  anything else     404
Requests written in proxy form (an absolute URL) are served by their path,
so the server can also stand in for a forwarding proxy; a CONNECT is logged
and answered 404.

With --answer-all CODE every request (CONNECT included) is answered CODE
with a page of --page-size bytes of 'E' instead: a proxy whose gateway
failed. With --page-sent N only the first N bytes of that page are sent,
then the connection is closed.
"""
import argparse
import json
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from server_lifetime import announce, exit_with_parent


def pattern(start, end):
    return bytes(((i * 7 + 3) % 251) for i in range(start, end))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_lock = threading.Lock()

    def log_message(self, fmt, *args):
        pass

    def record(self):
        if not self.server.log_path:
            return
        entry = {"method": self.command, "path": self.path,
                 "headers": {k: v for k, v in self.headers.items()}}
        with self.log_lock, open(self.server.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            return self.rfile.read(int(length))
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def send(self, code, body, extra=None):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def answer_all(self):
        size, sent = self.server.page_size, self.server.page_sent
        self.send_response(self.server.answer_all)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.write(b"E" * (size if sent is None else min(sent, size)))
        self.close_connection = True

    def handle_any(self):
        self.record()
        body = self.read_body()
        if self.server.answer_all:
            return self.answer_all()
        path = self.path
        if path.startswith("http://") or path.startswith("https://"):
            path = urllib.parse.urlsplit(path).path
        parts = [p for p in path.split("/") if p]
        if not parts:
            return self.send(404, b"not found")
        head = parts[0]
        if head == "bytes" and len(parts) == 2:
            size = int(parts[1])
            rng = self.headers.get("Range")
            if rng and rng.startswith("bytes="):
                a, _, b = rng[6:].partition("-")
                start = int(a)
                end = int(b) + 1 if b else size
                end = min(end, size)
                return self.send(206, pattern(start, end),
                                 {"Content-Range": "bytes %d-%d/%d" % (start, end - 1, size)})
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = 1 << 16
            for off in range(0, size, chunk):
                self.wfile.write(pattern(off, min(off + chunk, size)))
            return
        if head == "status" and len(parts) == 2:
            return self.send(int(parts[1]), b"status " + parts[1].encode())
        if head == "redirect" and len(parts) == 2:
            return self.send(302, b"", {"Location": "/bytes/" + parts[1]})
        if head == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(30)
            return
        if head == "echo":
            return self.send(200, body, {"X-Received-Length": str(len(body))})
        return self.send(404, b"not found")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_CONNECT = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Many transfers connect at once; a short backlog would drop their SYNs.
    request_queue_size = 256


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--log")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--answer-all", type=int)
    ap.add_argument("--page-size", type=int, default=100000)
    ap.add_argument("--page-sent", type=int)
    args = ap.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.log_path = args.log
    server.answer_all = args.answer_all
    server.page_size = args.page_size
    server.page_sent = args.page_sent
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    announce(server.server_address[1], args.port_file)
    exit_with_parent(args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
