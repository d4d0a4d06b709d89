#!/usr/bin/python3
"""Slow and hostile callers of an HTTP server, and a latency probe beside them.

Two roles, each run as a process of its own so that the callers' scheduling
does not delay the probe:

  hold PORT    holds SLOW connections that send a request head one byte per
               second and never finish it, and on request keeps BIG
               connections at a time sending a head larger than the server
               accepts, starting a new one whenever one ends. Driven by lines
               on standard input (below).
  probe PORT   sends GET /hello at a steady rate for a while, taking turns
               between a new connection and one kept-alive connection, and
               prints the count, p50, p99 and maximum latency of each.

Commands of `hold` (each answered by one line on standard output):

  (start)      "slow open N"  once every slow connection is open and sending
  big start    "big started N"
  big stop     "big done attempts A replies STATUS=N ... other K" once the
               oversized heads in progress have ended; "first reply ..." follows
  check        "slow open N closed M answered K"
  close        "slow closed N"; end of standard input does the same and exits

Standard library only.
"""

import argparse
import errno
import os
import selectors
import socket
import sys
import time

HOST = "127.0.0.1"
SLOW_PREFIX = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
PROBE_REQUEST = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
PIECE = 256 * 1024  # the most one send of an oversized head hands over


def oversizedHead(size):
    """A request head of `size` bytes that never ends: many 1 KiB fields."""
    head = bytearray(b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    line = 0
    while len(head) < size:
        head += b"X-Fill-%d: %s\r\n" % (line, b"a" * 1000)
        line += 1
    return bytes(head[:size])


def openSocket(address):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    code = sock.connect_ex(address)
    if code not in (0, errno.EINPROGRESS):
        sock.close()
        raise OSError(code, "connect: " + os.strerror(code))
    return sock


def statusOf(reply):
    line = reply.split(b"\r\n", 1)[0].decode(errors="replace")
    parts = line.split(" ")
    return parts[1] if len(parts) > 1 and parts[0].startswith("HTTP/") else "garbled"


class slowCaller:
    """Sends the next byte of a head that never ends when asked to."""

    def __init__(self, address):
        self.sock = openSocket(address)
        self.sent = 0
        self.connected = False
        self.gone = False  # the server closed or reset it
        self.answer = b""  # anything the server wrote

    def nextByte(self):
        if self.sent < len(SLOW_PREFIX):
            return SLOW_PREFIX[self.sent:self.sent + 1]
        return b"a"

    def trickle(self):
        if self.gone:
            return
        try:
            self.sent += self.sock.send(self.nextByte())
        except BlockingIOError:
            pass
        except OSError:
            self.gone = True

    def onReadable(self):
        try:
            chunk = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if chunk:
            self.answer += chunk
        else:
            self.gone = True


class oversizedCaller:
    """Sends an oversized head at `rate` bytes per second (0: as fast as the
    socket takes it), stops at the first byte of the reply and closes once
    the server has closed its side."""

    def __init__(self, address, head, rate, now):
        self.sock = openSocket(address)
        self.head = memoryview(head)
        self.rate = rate
        self.started = now
        self.sent = 0
        self.reply = b""
        self.failure = None

    def pump(self, now):
        if self.reply or self.sent >= len(self.head):
            return
        allowed = len(self.head) if self.rate == 0 else min(len(self.head), int((now - self.started) * self.rate))
        if allowed <= self.sent:
            return
        try:
            self.sent += self.sock.send(self.head[self.sent:min(allowed, self.sent + PIECE)])
        except (BlockingIOError, InterruptedError):
            pass
        except OSError as e:
            # Still connecting, or the server has closed: what it said, if
            # anything, is left to read.
            if e.errno != errno.ENOTCONN:
                self.sent = len(self.head)

    def onReadable(self):
        """True once the connection has ended."""
        try:
            chunk = self.sock.recv(65536)
        except BlockingIOError:
            return False
        except OSError:
            if not self.reply:
                self.failure = "reset before a reply"
            return True
        if not chunk:
            if not self.reply and not self.failure:
                self.failure = "closed without a reply"
            return True
        self.reply += chunk
        return False

    def outcome(self):
        return self.failure or statusOf(self.reply)


class holder:
    def __init__(self, port, slowCount, bigCount, bigBytes, bigRate, inFlight):
        self.address = (HOST, port)
        self.selector = selectors.DefaultSelector()
        self.slowCount = slowCount
        self.bigCount = bigCount
        self.bigHead = oversizedHead(bigBytes)
        self.bigRate = bigRate
        self.inFlight = inFlight
        self.slow = []
        self.big = set()
        self.bigRunning = False
        self.bigStopping = False
        self.bigStarted = 0.0
        self.outcomes = {}
        self.firstReply = None
        self.attempts = 0
        self.trickleStart = None
        self.trickled = 0
        self.cursor = 0
        self.input = b""
        self.done = False

    def say(self, line):
        print(line, flush=True)

    def openSlow(self, deadline):
        connecting = 0
        while sum(c.connected for c in self.slow) < self.slowCount:
            while connecting < self.inFlight and len(self.slow) < self.slowCount:
                c = slowCaller(self.address)
                self.slow.append(c)
                self.selector.register(c.sock, selectors.EVENT_WRITE, ("slow", c))
                connecting += 1
            if time.monotonic() > deadline:
                raise TimeoutError(f"only {sum(c.connected for c in self.slow)} slow connections open in time")
            for key, events in self.selector.select(timeout=1.0):
                c = key.data[1]
                code = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if code:
                    raise OSError(code, "connect: " + os.strerror(code))
                c.connected = True
                connecting -= 1
                c.trickle()
                self.selector.modify(c.sock, selectors.EVENT_READ, ("slow", c))
        self.selector.register(sys.stdin.fileno(), selectors.EVENT_READ, ("input", None))
        self.trickleStart = time.monotonic()
        self.say(f"slow open {len(self.slow)}")

    # Each slow connection gets one byte a second, the sends spread evenly
    # over the second.
    def trickle(self, now):
        due = int((now - self.trickleStart) * len(self.slow))
        while self.trickled < due:
            self.slow[self.cursor].trickle()
            self.cursor = (self.cursor + 1) % len(self.slow)
            self.trickled += 1

    # The first oversized heads start spread over the time one takes to
    # send, so that they do not all reach the limit at the same moment.
    def bigTarget(self, now):
        if self.bigRate == 0:
            return self.bigCount
        ramp = len(self.bigHead) / self.bigRate
        share = min(1.0, (now - self.bigStarted) / ramp + 1.0 / self.bigCount)
        return int(self.bigCount * share)

    def startBig(self, now):
        while self.bigRunning and not self.bigStopping and len(self.big) < self.bigTarget(now):
            try:
                c = oversizedCaller(self.address, self.bigHead, self.bigRate, now)
            except OSError as e:
                self.record(f"connect failed: {e.strerror}", None)
                return
            self.big.add(c)
            self.attempts += 1
            self.selector.register(c.sock, selectors.EVENT_READ, ("big", c))

    def record(self, outcome, reply):
        self.outcomes[outcome] = self.outcomes.get(outcome, 0) + 1
        if reply and self.firstReply is None:
            self.firstReply = reply

    def endBig(self, c):
        self.selector.unregister(c.sock)
        c.sock.close()
        self.big.discard(c)
        self.record(c.outcome(), c.reply)

    def reportBig(self):
        replies = " ".join(f"{k}={v}" for k, v in sorted(self.outcomes.items()))
        self.say(f"big done attempts {self.attempts} replies {replies or 'none'}")
        first = (self.firstReply or b"").decode(errors="replace").replace("\r\n", "\\r\\n")
        self.say(f"first reply {first}")

    def command(self, line):
        if line == "big start":
            self.bigRunning = True
            self.bigStarted = time.monotonic()
            self.startBig(time.monotonic())
            self.say(f"big started {len(self.big)}")
        elif line == "big stop":
            self.bigStopping = True
        elif line == "check":
            gone = sum(c.gone for c in self.slow)
            answered = sum(bool(c.answer) for c in self.slow)
            self.say(f"slow open {len(self.slow) - gone} closed {gone} answered {answered}")
        elif line == "close":
            self.closeSlow()
        else:
            self.say(f"unknown command {line}")

    def closeSlow(self):
        for c in self.slow:
            try:
                self.selector.unregister(c.sock)
            except KeyError:  # the server had closed it
                pass
            c.sock.close()
        self.say(f"slow closed {len(self.slow)}")
        self.slow = []

    def readInput(self):
        chunk = os.read(sys.stdin.fileno(), 4096)
        if not chunk:
            self.selector.unregister(sys.stdin.fileno())
            self.done = True
            return
        self.input += chunk
        while b"\n" in self.input:
            line, self.input = self.input.split(b"\n", 1)
            self.command(line.decode().strip())

    def run(self):
        while not self.done:
            now = time.monotonic()
            if self.slow:
                self.trickle(now)
            for c in self.big:
                c.pump(now)
            self.startBig(now)
            if self.bigStopping and not self.big:
                self.reportBig()
                self.bigStopping = self.bigRunning = False
            for key, _ in self.selector.select(timeout=0.01):
                kind, c = key.data
                if kind == "input":
                    self.readInput()
                elif kind == "slow":
                    c.onReadable()
                    if c.gone:
                        self.selector.unregister(c.sock)
                elif c in self.big and c.onReadable():
                    self.endBig(c)
        for c in list(self.big):
            self.endBig(c)
        if self.slow:
            self.closeSlow()


def readReply(sock):
    """Reads one reply with a Content-Length; returns its status."""
    received = b""
    while True:
        head, sep, body = received.partition(b"\r\n\r\n")
        if sep:
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length" and len(body) >= int(value):
                    return statusOf(head)
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError(errno.ECONNRESET, "closed before the reply was complete")
        received += chunk


class probeStats:
    def __init__(self):
        self.latencies = []
        self.errors = 0

    def row(self, name):
        values = sorted(self.latencies)

        def rank(p):
            return values[min(len(values) - 1, int(p * len(values)))] * 1000 if values else float("nan")

        return (f"{name:<11} {len(values):>6} {self.errors:>6} {rank(0.50):>8.2f} {rank(0.99):>8.2f} "
                f"{(values[-1] * 1000 if values else float('nan')):>8.2f}")


def probe(port, rate, seconds, timeout):
    address = (HOST, port)
    stats = {"fresh": probeStats(), "keep-alive": probeStats()}
    kept = None
    interval = 1.0 / rate
    slowest = []
    start = time.monotonic()
    startClock = time.perf_counter()
    for i in range(int(rate * seconds)):
        delay = start + i * interval - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        kind = "fresh" if i % 2 == 0 else "keep-alive"
        began = time.perf_counter()
        try:
            if kind == "fresh":
                with socket.create_connection(address, timeout=timeout) as sock:
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    sock.sendall(PROBE_REQUEST)
                    status = readReply(sock)
            else:
                if kept is None:
                    kept = socket.create_connection(address, timeout=timeout)
                    kept.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                kept.sendall(PROBE_REQUEST)
                status = readReply(kept)
            if status != "200":
                raise OSError(errno.EPROTO, f"status {status}")
            took = time.perf_counter() - began
            stats[kind].latencies.append(took)
            slowest.append((took, began - startClock, kind))
        except OSError:
            stats[kind].errors += 1
            if kind == "keep-alive" and kept is not None:
                kept.close()
                kept = None
    lag = time.monotonic() - (start + seconds)
    print(f"{'kind':<11} {'count':>6} {'errors':>6} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8}")
    print(stats["fresh"].row("fresh"))
    print(stats["keep-alive"].row("keep-alive"))
    both = probeStats()
    both.latencies = stats["fresh"].latencies + stats["keep-alive"].latencies
    both.errors = stats["fresh"].errors + stats["keep-alive"].errors
    print(both.row("all"))
    worst = sorted(slowest, reverse=True)[:5]
    print("slowest: " + ", ".join(f"{t * 1000:.0f} ms ({k}) at {at:.1f} s" for t, at, k in worst))
    print(f"schedule lag at the end {max(0.0, lag) * 1000:.0f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="role", required=True)
    hold = sub.add_parser("hold")
    hold.add_argument("port", type=int)
    hold.add_argument("--slow", type=int, default=5000)
    hold.add_argument("--big", type=int, default=100)
    hold.add_argument("--big-bytes", type=int, default=(1 << 20) + 64 * 1024)
    hold.add_argument("--big-rate", type=int, default=256 * 1024, help="bytes/s per connection, 0: unpaced")
    hold.add_argument("--in-flight", type=int, default=200)
    hold.add_argument("--timeout", type=float, default=60.0, help="seconds to open the slow connections")
    prober = sub.add_parser("probe")
    prober.add_argument("port", type=int)
    prober.add_argument("--rate", type=float, default=100.0, help="requests per second")
    prober.add_argument("--seconds", type=float, default=60.0)
    prober.add_argument("--timeout", type=float, default=10.0)
    args = parser.parse_args()

    if args.role == "probe":
        probe(args.port, args.rate, args.seconds, args.timeout)
        return 0
    h = holder(args.port, args.slow, args.big, args.big_bytes, args.big_rate, args.in_flight)
    try:
        h.openSlow(time.monotonic() + args.timeout)
    except (OSError, TimeoutError) as e:
        print(f"failed: {e}", flush=True)
        return 1
    h.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
