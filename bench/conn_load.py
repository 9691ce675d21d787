#!/usr/bin/env python3
"""Connection load for scripts/bench-load (loopback only, every wait bounded).

hold PORT COUNT [COOKIE]
    Opens COUNT keep-alive connections, asks /api/user/check once on each and reads the
    answer, prints "ready OPEN FAILED", then holds them until a line arrives on standard input
    (or 600 s pass), closes them all and prints "closed".
churn PORT RATE SECONDS [COOKIE]
    Opens and closes RATE connections per second for SECONDS, one "Connection: close" request
    on each; prints "churn done N errors E p50_ms P p99_ms Q".
"""
import selectors
import socket
import sys
import time

HOST = "127.0.0.1"
WAIT = 5.0  # the longest single wait for a connection or an answer


def request(cookie, close):
    lines = ["GET /api/user/check HTTP/1.1", "Host: 127.0.0.1"]
    if cookie:
        lines.append("Cookie: " + cookie)
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_answer(sock, deadline):
    """Reads one answer with a Content-Length; True when it is a 200."""
    data = b""
    while True:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            head = data[:head_end].decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            if len(data) >= head_end + 4 + length:
                return head.startswith("HTTP/1.1 200")
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        chunk = sock.recv(65536)
        if not chunk:
            return False
        data += chunk


def hold(port, count, cookie):
    socks = []
    failed = 0
    req = request(cookie, False)
    for _ in range(count):
        try:
            s = socket.create_connection((HOST, port), timeout=WAIT)
            s.sendall(req)
            if read_answer(s, time.monotonic() + WAIT):
                socks.append(s)
            else:
                failed += 1
                s.close()
        except OSError:
            failed += 1
    print("ready %d %d" % (len(socks), failed), flush=True)
    sel = selectors.DefaultSelector()
    sel.register(sys.stdin, selectors.EVENT_READ)
    sel.select(timeout=600)
    for s in socks:
        s.close()
    print("closed", flush=True)


def churn(port, rate, seconds, cookie):
    req = request(cookie, True)
    latencies = []
    errors = 0
    start = time.monotonic()
    total = int(rate * seconds)
    for i in range(total):
        due = start + i / rate
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        t0 = time.monotonic()
        try:
            with socket.create_connection((HOST, port), timeout=WAIT) as s:
                s.sendall(req)
                if not read_answer(s, t0 + WAIT):
                    errors += 1
        except OSError:
            errors += 1
        latencies.append(time.monotonic() - t0)
    latencies.sort()
    p50 = latencies[len(latencies) // 2] * 1000
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] * 1000
    took = time.monotonic() - start
    print("churn done %d errors %d p50_ms %.2f p99_ms %.2f seconds %.1f"
          % (total, errors, p50, p99, took), flush=True)


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "hold":
        hold(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else "")
    elif len(sys.argv) >= 5 and sys.argv[1] == "churn":
        churn(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]),
              sys.argv[5] if len(sys.argv) > 5 else "")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
