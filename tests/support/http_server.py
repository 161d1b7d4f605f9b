#!/usr/bin/env python3
"""HTTP(S) server for the tests: loopback only, standard library only.

    http_server.py [--root DIR] [--cert PEM --key PEM]

Listens on 127.0.0.1 on a free port and prints that port as the first line of its output.
Serves the files below --root (GET and HEAD, byte ranges), and answers scripted paths as
told. It is driven through its standard input, one JSON object per line, and answers each
with one JSON line on its standard output:

    {"cmd": "script", "path": "/p", ...}   answer requests for /p (query ignored) this way:
        "status": 503                     status code (default 200, 302 with "redirect")
        "headers": {"retry-after": "120"} extra response header fields
        "body": "text" / "body_hex": "00ff"  body instead of the file's bytes
        "zeros": 1048576                  a body of that many zero bytes instead
        "corrupt": true                   the file's (or body's) first byte flipped
        "drop_after": 100                 announce the full length, send 100 bytes, hang up
        "trickle_bps": 10                 send the body at this many bytes per second
        "redirect": "/other"              Location header
        "first_byte_delay": 2.5           seconds before anything is sent
        "hold_for_requests": 30           answer only once the server has received 30 requests
                                          in all; after "hold_limit" seconds (default 10)
                                          without them, answer 503 instead
        "times": 2                        only for the next 2 requests (default: all)
      streamed answers (chunked, no length; the stream ends when the client hangs up):
        "repeat": 1024                    the body that many times over
        "endless": true                   the body again and again without end, as fast as
                                          the client reads (or at "trickle_bps")
        "content_encoding": "gzip"        the stream compressed as it is sent ("gzip" or
                                          "deflate"), with that Content-Encoding; the body is
                                          compressed once, so a bomb of many copies costs the
                                          server almost nothing
    {"cmd": "unscript", "path": "/p"}
    {"cmd": "requests"}  ->  {"requests": [{"method", "path", "headers": [[name, value]...],
                                            "body_hex"}...]}   every request so far, in order
    {"cmd": "connections"}  ->  {"accepted": n, "peak": m}   connections accepted so far, and
                                          the most that were open at once
    {"cmd": "clear"}     forget scripts, recorded requests and connection counts
    {"cmd": "quit"}

End of input also ends the server, so it never outlives the test that started it.
"""

import argparse
import http.server
import json
import os
import socket
import ssl
import sys
import struct
import threading
import time
import zlib

lock = threading.Lock()
arrived = threading.Condition(lock)  # notified with each recorded request
scripts = {}   # path -> dict, guarded by lock
records = []   # guarded by lock
connections = {"open": 0, "accepted": 0, "peak": 0}  # guarded by lock


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128
    ssl_context = None

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.ssl_context is not None:
            sock = self.ssl_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass  # clients that hang up or fail the handshake are part of the tests


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = None

    def log_message(self, format, *args):
        if os.environ.get("ZORVANE_TEST_SERVER_VERBOSE"):
            sys.stderr.write("http_server: " + (format % args) + "\n")

    def handle(self):
        with lock:
            connections["open"] += 1
            connections["accepted"] += 1
            connections["peak"] = max(connections["peak"], connections["open"])
        try:
            self.serve_connection()
        finally:
            with lock:
                connections["open"] -= 1

    def serve_connection(self):
        if isinstance(self.connection, ssl.SSLSocket):
            try:
                self.connection.do_handshake()
            except (ssl.SSLError, OSError):
                return
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError, OSError):
            pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def answer(self):
        body = self.read_body()
        path = self.path.split("?", 1)[0]
        with lock:
            records.append({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_hex": body.hex(),
            })
            arrived.notify_all()
            script = scripts.get(path)
            if script is not None and "times" in script:
                script["times"] -= 1
                if script["times"] <= 0:
                    del scripts[path]
        if script is None:
            self.serve_file(path)
        else:
            self.serve_script(path, script)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = answer

    def file_bytes(self, path):
        if self.root is None:
            return None
        full = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
        if not (full == self.root or full.startswith(self.root + os.sep)) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def serve_file(self, path):
        data = self.file_bytes(path)
        if data is None:
            self.send(404, {}, b"not found\n")
            return
        status, headers = 200, {}
        ranged = self.headers.get("Range", "")
        if ranged.startswith("bytes="):
            first, _, last = ranged[6:].partition("-")
            start = int(first or 0)
            end = int(last) if last else len(data) - 1
            if start >= len(data):
                self.send(416, {"Content-Range": "bytes */%d" % len(data)}, b"")
                return
            headers["Content-Range"] = "bytes %d-%d/%d" % (start, end, len(data))
            data = data[start:end + 1]
            status = 206
        self.send(status, headers, data)

    def serve_script(self, path, script):
        if script.get("hold_for_requests"):
            wanted = int(script["hold_for_requests"])
            with lock:
                reached = arrived.wait_for(lambda: len(records) >= wanted, float(script.get("hold_limit", 10)))
            if not reached:
                self.send(503, {}, b"held too long\n")
                return
        if script.get("first_byte_delay"):
            time.sleep(float(script["first_byte_delay"]))
        if "zeros" in script:
            data = bytes(int(script["zeros"]))
        elif "body_hex" in script:
            data = bytes.fromhex(script["body_hex"])
        elif "body" in script:
            data = script["body"].encode()
        else:
            data = self.file_bytes(path) or b""
        if script.get("corrupt") and data:
            data = bytes([data[0] ^ 0xFF]) + data[1:]
        headers = dict(script.get("headers", {}))
        status = script.get("status")
        if script.get("redirect"):
            headers["Location"] = script["redirect"]
            status = status or 302
        if script.get("endless") or "repeat" in script or script.get("content_encoding"):
            copies = None if script.get("endless") else int(script.get("repeat", 1))
            self.stream(status or 200, headers, data, copies, script.get("content_encoding"), script.get("trickle_bps"))
            return
        self.send(status or 200, headers, data, script.get("drop_after"), script.get("trickle_bps"))

    def stream(self, status, headers, unit, copies, encoding, trickle_bps):
        """Sends `copies` copies of `unit` (None: without end) in chunks, encoded as told."""
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if encoding:
            self.send_header("Content-Encoding", encoding)
        self.send_header("Transfer-Encoding", "chunked")
        self.close_connection = True
        self.end_headers()
        if self.command == "HEAD":
            return
        pieces = encoded(unit, copies, encoding)
        if trickle_bps:
            pause = 1.0 / float(trickle_bps)
            for piece in pieces:
                for i in range(len(piece)):
                    self.write_chunk(piece[i:i + 1])
                    time.sleep(pause)
        else:
            pending = bytearray()
            for piece in pieces:
                pending += piece
                if len(pending) >= 65536:
                    self.write_chunk(bytes(pending))
                    pending.clear()
            if pending:
                self.write_chunk(bytes(pending))
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def write_chunk(self, data):
        if data:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()

    def send(self, status, headers, data, drop_after=None, trickle_bps=None):
        self.send_response(status)
        names = {k.lower() for k in headers}
        for name, value in headers.items():
            self.send_header(name, value)
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if drop_after is not None:
            self.wfile.write(data[:int(drop_after)])
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if trickle_bps:
            pause = 1.0 / float(trickle_bps)
            for i in range(len(data)):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                time.sleep(pause)
            return
        self.wfile.write(data)


def encoded(unit, copies, encoding):
    """The bytes of `copies` copies of `unit` (None: endless), gzip or deflate encoded.

    Copies travel in batches, and each batch is compressed on its own (a full flush resets
    the compressor's history): every batch's compressed form is the same bytes, made once.
    """
    if not unit:
        return
    # Small copies travel in batches of about 64 KiB, so that the loop is not per byte.
    per_batch = max(1, 65536 // len(unit))
    if copies is None:
        parts = [(unit * per_batch, None)]
    else:
        parts = [(unit * per_batch, copies // per_batch), (unit, copies % per_batch)]
    if not encoding:
        for batch, times in parts:
            for _ in (iter(int, 1) if times is None else range(times)):
                yield batch
        return
    gzip = encoding == "gzip"
    yield b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" if gzip else b"\x78\xda"
    check, length = (0 if gzip else 1), 0
    for batch, times in parts:
        compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
        block = compressor.compress(batch) + compressor.flush(zlib.Z_FULL_FLUSH)
        for _ in (iter(int, 1) if times is None else range(times)):
            check = zlib.crc32(batch, check) if gzip else zlib.adler32(batch, check)
            length += len(batch)
            yield block
    yield zlib.compressobj(9, zlib.DEFLATED, -15).flush(zlib.Z_FINISH)
    yield struct.pack("<II", check, length & 0xFFFFFFFF) if gzip else struct.pack(">I", check)


def command(message):
    cmd = message.get("cmd")
    with lock:
        if cmd == "script":
            scripts[message["path"]] = {k: v for k, v in message.items() if k not in ("cmd", "path")}
        elif cmd == "unscript":
            scripts.pop(message["path"], None)
        elif cmd == "requests":
            return {"ok": True, "requests": list(records)}
        elif cmd == "connections":
            return {"ok": True, "accepted": connections["accepted"], "peak": connections["peak"]}
        elif cmd == "clear":
            scripts.clear()
            records.clear()
            connections.update(accepted=0, peak=connections["open"])
        elif cmd != "quit":
            return {"ok": False, "error": "unknown command %r" % cmd}
    return {"ok": True}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    Handler.root = os.path.realpath(args.root) if args.root else None
    server = Server(("127.0.0.1", args.port), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.ssl_context = context
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            message = json.loads(line)
            reply = command(message)
        except (ValueError, KeyError, TypeError) as error:
            message, reply = {}, {"ok": False, "error": str(error)}
        print(json.dumps(reply), flush=True)
        if message.get("cmd") == "quit":
            break
    os._exit(0)


if __name__ == "__main__":
    main()
