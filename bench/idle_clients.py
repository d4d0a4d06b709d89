#!/usr/bin/python3
"""Holds many idle keep-alive connections open to an HTTP server.

Each connection sends one GET request and reads the whole reply, so the
server has really served it, and then stays open and silent. Standard
output tells the caller how far it got:

  served N          every connection has its reply; they now sit idle
  open N closed M   after a line on standard input: how many the server kept
  failed: TEXT      a connection could not be opened or served in time

After "open", the connections are held until standard input closes.
Standard library only.
"""

import argparse
import errno
import selectors
import socket
import sys
import time

REQUEST_TEMPLATE = "GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n"


class client:
    """One connection: connect, send the request, read the reply."""

    def __init__(self, address, request):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        self.pending = request
        self.received = b""
        code = self.sock.connect_ex(address)
        if code not in (0, errno.EINPROGRESS):
            raise OSError(code, "connect: " + errno.errorcode.get(code, str(code)))

    def onWritable(self):
        code = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if code:
            raise OSError(code, "connect: " + errno.errorcode.get(code, str(code)))
        sent = self.sock.send(self.pending)
        self.pending = self.pending[sent:]

    def onReadable(self):
        """True once the whole reply has arrived."""
        chunk = self.sock.recv(65536)
        if not chunk:
            raise OSError(errno.ECONNRESET, "closed before the reply was complete")
        self.received += chunk
        return self.replyComplete()

    def replyComplete(self):
        head, sep, body = self.received.partition(b"\r\n\r\n")
        if not sep:
            return False
        lines = head.split(b"\r\n")
        if not lines[0].startswith(b"HTTP/1.1 200"):
            raise OSError(errno.EPROTO, "unexpected status line " + lines[0].decode(errors="replace"))
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                return len(body) >= int(value)
        raise OSError(errno.EPROTO, "reply without Content-Length")


def serveAll(address, request, count, inFlight, deadline):
    """Opens `count` connections, at most `inFlight` unanswered at a time,
    so the listen backlog never overflows."""
    selector = selectors.DefaultSelector()
    done = []
    started = 0
    active = 0
    while len(done) < count:
        while active < inFlight and started < count:
            c = client(address, request)
            selector.register(c.sock, selectors.EVENT_WRITE, c)
            started += 1
            active += 1
        if time.monotonic() > deadline:
            raise TimeoutError(f"only {len(done)} of {count} served in time")
        for key, events in selector.select(timeout=1.0):
            c = key.data
            if events & selectors.EVENT_WRITE:
                c.onWritable()
                if not c.pending:
                    selector.modify(c.sock, selectors.EVENT_READ, c)
            elif c.onReadable():
                selector.unregister(c.sock)
                done.append(c)
                active -= 1
    selector.close()
    return done


def countClosed(clients):
    """A connection the server has closed reads as end of stream; one it
    keeps open has nothing to read."""
    closed = 0
    for c in clients:
        try:
            if c.sock.recv(1, socket.MSG_PEEK) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    return closed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("port", type=int)
    parser.add_argument("count", type=int)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--path", default="/hello")
    parser.add_argument("--in-flight", type=int, default=200)
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds to open and serve all")
    args = parser.parse_args()

    request = REQUEST_TEMPLATE.format(path=args.path, host=args.host).encode()
    try:
        clients = serveAll((args.host, args.port), request, args.count, args.in_flight,
                           time.monotonic() + args.timeout)
    except (OSError, TimeoutError) as e:
        print(f"failed: {e}", flush=True)
        return 1
    print(f"served {len(clients)}", flush=True)

    sys.stdin.readline()
    closed = countClosed(clients)
    print(f"open {len(clients) - closed} closed {closed}", flush=True)
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
