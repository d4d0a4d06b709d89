#!/usr/bin/env python3
"""Scripted upstream for run-upstream-probe.sh.

Serves the same routes over HTTPS (with the certificate given) and plain HTTP
on ephemeral 127.0.0.1 ports, prints "https <port> http <port>" once both
listen, and logs every request it reads to stderr as
"seen <client port> <method> <path>", and the name each TLS client asked for
as "sni <client port> <name>" ("-" for none). Runs until killed.

Routes:
  /echo              what arrived: m=<method> ae=<Accept-Encoding> ct=<Content-Type>
                     cl=<Content-Length> ua=<User-Agent> ck=<Cookie> b=<body>
  /peer              the client's port, to show whether a connection was reused
  /text              TEXT (100 000 bytes) as it is
  /gzip              TEXT, gzip-coded
  /gzip-corrupt      TEXT, gzip-coded, one byte in the middle changed
  /gzip-cut          TEXT, gzip-coded, without its last 6 bytes
  /redirect/<status>?to=<path>   that status with Location <path>
  /chain/<n>         302 to /chain/<n-1>; /chain/0 is /echo
  /noloc             302 without Location
  /badloc            302 to an ftp address
  /setcookie         302 to /echo with a Set-Cookie
  /status/<code>     that status with a small body
  /slowhead          the reply head after 12 s
  /held              no reply for 15 s; logs "gone <client port> <time>" (the
                     wall clock, in seconds) as soon as the client closes the
                     connection
  /slow              a 4000-byte body, 20 bytes every 0.5 s
  /slow-chunked      five chunks of 20 bytes, one every 2 s, then the last chunk
  /short             announces 1000 bytes, sends 10 and closes the connection
  /chunk-cut         two chunks of TEXT, then the connection closes without the last chunk
  /xgzip             TEXT, coded as x-gzip
  /gzip2             TEXT, gzip-coded twice ("gzip, gzip")
  /deflate           TEXT with a coding never asked for (deflate)
  /rawloc            302 whose Location holds raw UTF-8 bytes: /echo?x=<U+00E9>
  /drop              closes a reused connection without a reply; answers a fresh one
  /idle-close        answers, then closes the connection once it has been idle for
                     1 s, as nginx's keepalive_timeout does: close_notify, then FIN

Besides the two listeners, a third HTTPS one asks every client for an
optional certificate ("opt <port>" on the ports line), a fourth speaks TLS
1.1 and nothing newer ("old <port>"), to show the client's floor, and a fifth
serves the same routes and certificate on 127.0.0.2, an address the
certificate does not name ("alt <port>"). On [::1] at the HTTPS port, a
listener whose queue is full takes no connection at all ("dead6 1", or
"dead6 0" where there is no IPv6 loopback).
"""
import gzip
import http.server
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import zlib

TEXT = b"".join(b"line %05d of the probe text, plain ASCII.\n" % i for i in range(2326))[:100000]


class handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.route()

    def do_POST(self):
        self.route()

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def finish(self):
        super().finish()
        if getattr(self, "idle_close", False) and isinstance(self.connection, ssl.SSLSocket):
            try:
                self.connection.settimeout(0.5)
                self.connection.unwrap()  # close_notify; the client need not answer it
            except (OSError, ValueError):
                pass
        # The server then shuts the socket down for writing: the FIN.

    def cut(self, head, sent):
        self.send_response(200)
        for name, value in head:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(sent)
        self.wfile.flush()
        self.close_connection = True
        time.sleep(0.3)
        # RST rather than FIN where the platform allows, as a dying peer does.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")

    def route(self):
        self.requests = getattr(self, "requests", 0) + 1
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        print("seen %d %s %s" % (self.client_address[1], self.command, self.path), file=sys.stderr, flush=True)
        path, _, query = self.path.partition("?")
        args = urllib.parse.parse_qs(query)
        parts = path.strip("/").split("/")
        gz = gzip.compress(TEXT)
        if path == "/echo" or path == "/chain/0":
            h = self.headers
            text = "m=%s ae=%s ct=%s cl=%s ua=%s ck=%s b=" % (
                self.command, h.get("Accept-Encoding", "-"), h.get("Content-Type", "-"),
                h.get("Content-Length", "-"), h.get("User-Agent", "-"), h.get("Cookie", "-"))
            self.reply(200, text.encode() + body)
        elif path == "/peer":
            self.reply(200, str(self.client_address[1]).encode())
        elif path == "/text":
            self.reply(200, TEXT)
        elif path == "/gzip":
            self.reply(200, gz, [("Content-Encoding", "gzip")])
        elif path == "/gzip-corrupt":
            bad = bytearray(gz)
            bad[len(bad) // 2] ^= 0x55
            self.reply(200, bytes(bad), [("Content-Encoding", "gzip")])
        elif path == "/gzip-cut":
            self.reply(200, gz[:-6], [("Content-Encoding", "gzip")])
        elif parts[0] == "redirect":
            self.reply(int(parts[1]), b"redirect body", [("Location", args["to"][0])])
        elif parts[0] == "chain":
            self.reply(302, b"", [("Location", "/chain/%d" % (int(parts[1]) - 1))])
        elif path == "/noloc":
            self.reply(302, b"no location here")
        elif path == "/badloc":
            self.reply(302, b"", [("Location", "ftp://127.0.0.1/file")])
        elif path == "/setcookie":
            self.reply(302, b"", [("Location", "/echo"), ("Set-Cookie", "session=abc; Path=/")])
        elif parts[0] == "status":
            self.reply(int(parts[1]), b"status body %s" % parts[1].encode())
        elif path == "/slowhead":
            time.sleep(12)
            self.reply(200, b"late")
        elif path == "/held":
            until = time.time() + 15
            while time.time() < until:
                if select.select([self.connection], [], [], 0.1)[0]:
                    try:
                        if not self.connection.recv(1):
                            break
                    except (OSError, ValueError):
                        break
            else:
                return
            print("gone %d %.3f" % (self.client_address[1], time.time()), file=sys.stderr, flush=True)
            self.close_connection = True
        elif path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "4000")
            self.end_headers()
            try:
                for _ in range(200):
                    self.wfile.write(b"x" * 20)
                    self.wfile.flush()
                    time.sleep(0.5)
            except OSError:
                pass
        elif path == "/slow-chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for n in range(5):
                if n:
                    time.sleep(2)
                self.wfile.write(b"14\r\n" + b"c" * 20 + b"\r\n")
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/short":
            self.cut([("Content-Length", "1000")], b"0123456789")
        elif path == "/chunk-cut":
            piece = TEXT[:5000]
            chunk = b"%x\r\n%s\r\n" % (len(piece), piece)
            self.cut([("Transfer-Encoding", "chunked")], chunk + chunk)
        elif path == "/xgzip":
            self.reply(200, gz, [("Content-Encoding", "x-gzip")])
        elif path == "/gzip2":
            self.reply(200, gzip.compress(gz), [("Content-Encoding", "gzip, gzip")])
        elif path == "/deflate":
            self.reply(200, zlib.compress(TEXT), [("Content-Encoding", "deflate")])
        elif path == "/rawloc":
            raw = "/echo?x=\u00e9".encode().decode("latin-1")  # written back out as the UTF-8 bytes
            self.reply(302, b"", [("Location", raw)])
        elif path == "/idle-close":
            self.idle_close = True
            # Waiting for the next request ends with a time-out after 1 s.
            self.connection.settimeout(1.0)
            self.reply(200, b"closes when idle")
        elif path == "/drop":
            if self.requests > 1:
                self.close_connection = True
                return
            self.reply(200, b"fresh connection")
        else:
            self.reply(404, b"no such route")


class tlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, context):
        super().__init__(address, handler)
        self.context = context

    def get_request(self):
        sock, address = self.socket.accept()
        # The handshake runs on the request's thread, not in the accept loop.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def handle_error(self, request, address):
        print("tls-error %d %s" % (address[1], sys.exc_info()[1]), file=sys.stderr, flush=True)


class plainServer(http.server.ThreadingHTTPServer):
    daemon_threads = True


def logName(sock, name, _context):
    print("sni %d %s" % (sock.getpeername()[1], name or "-"), file=sys.stderr, flush=True)


def deadIPv6Port(port):
    """[::1] on port, listening with no room in its queue once one connection is in:
    the next connection attempts get no answer. The sockets, or None."""
    try:
        listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        listener.bind(("::1", port))
        listener.listen(0)
        filler = socket.create_connection(("::1", port))
        return listener, filler
    except OSError:
        return None


def main():
    cert, key, ca = sys.argv[1], sys.argv[2], sys.argv[3]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.sni_callback = logName
    asking = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    asking.load_cert_chain(cert, key)
    asking.load_verify_locations(ca)
    asking.verify_mode = ssl.CERT_OPTIONAL
    old = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    old.load_cert_chain(cert, key)
    old.minimum_version = old.maximum_version = ssl.TLSVersion.TLSv1_1
    old.set_ciphers("DEFAULT:@SECLEVEL=0")  # OpenSSL's default level allows no TLS 1.1
    secure = tlsServer(("127.0.0.1", 0), context)
    plain = plainServer(("127.0.0.1", 0), handler)
    optional = tlsServer(("127.0.0.1", 0), asking)
    oldest = tlsServer(("127.0.0.1", 0), old)
    unnamed = tlsServer(("127.0.0.2", 0), context)
    for server in (secure, plain, optional, oldest, unnamed):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    dead = deadIPv6Port(secure.server_address[1])
    print("https %d http %d opt %d old %d alt %d dead6 %d" % (
        secure.server_address[1], plain.server_address[1], optional.server_address[1],
        oldest.server_address[1], unnamed.server_address[1], 1 if dead else 0), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
