#!/usr/bin/python3
"""Reads replies to HEAD with h11, a strict HTTP/1.1 client, on one kept-alive
connection. For each TARGET=STATUS it sends HEAD, then GET of the same target:
the HEAD reply must have STATUS, and a Content-Length on it must be the length
of the GET reply's body. h11 refuses any reply it cannot frame, and a reply
framed wrong puts every later one out of step.

Usage: strict_head_check.py PORT TARGET=STATUS...
Prints one line per problem and exits 1 when there is any.
"""
import socket
import sys

import h11


def exchange(sock, conn, method, target):
    sock.sendall(conn.send(h11.Request(method=method, target=target, headers=[("Host", "127.0.0.1")])))
    sock.sendall(conn.send(h11.EndOfMessage()))
    reply, body = None, b""
    while True:
        event = conn.next_event()
        if event is h11.NEED_DATA:
            conn.receive_data(sock.recv(65536))
        elif isinstance(event, h11.Response):
            reply = event
        elif isinstance(event, h11.Data):
            body += event.data
        elif isinstance(event, h11.EndOfMessage):
            conn.start_next_cycle()
            return reply, body
        else:
            raise h11.RemoteProtocolError(f"{method} {target}: {event!r} before the reply ended")


def content_length(reply):
    values = [v for n, v in reply.headers if n == b"content-length"]
    return int(values[0]) if values else None


def check(sock, conn, target, status):
    head, head_body = exchange(sock, conn, "HEAD", target)
    get, get_body = exchange(sock, conn, "GET", target)
    problems = []
    if head.status_code != status:
        problems.append(f"HEAD {target}: status {head.status_code}, not {status}")
    if head_body:
        problems.append(f"HEAD {target}: a body of {len(head_body)} bytes")
    length = content_length(head)
    if length is not None and length != len(get_body):
        problems.append(f"HEAD {target}: Content-Length {length}, but GET gets {len(get_body)} bytes")
    return problems


def main():
    port, cases = int(sys.argv[1]), [arg.rsplit("=", 1) for arg in sys.argv[2:]]
    problems = []
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        conn = h11.Connection(h11.CLIENT)
        try:
            for target, status in cases:
                problems += check(sock, conn, target, int(status))
        except (h11.ProtocolError, OSError) as e:
            problems.append(f"the replies could not be read: {e}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
