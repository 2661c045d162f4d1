#!/usr/bin/env python3
# From outside, whether clients that never finish a request lock others out. 128 connections
# from 127.0.0.2-5 (32 each) hold the browser listener of a WebTestServer: a third trickle /login
# bodies a byte a second, a third stay silent, a third trickle heads a line a second. A client on
# 127.0.0.6 then asks GET /login every 0.25 s; the probe prints when it was first answered and how
# many of its tries were answered. A third argument "bodies" makes every holder trickle a body.
#   bench/WebServerLockoutProbe.py build/tests/web/WebTestServer [seconds] [bodies]
import socket, subprocess, sys, time

server = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
port = None
for line in server.stdout:
    if line.startswith("LISTENING "):
        port = int(line.split()[1]); break
duration = float(sys.argv[2]) if len(sys.argv) > 2 else 15
held = []
for i in range(128):
    s = socket.socket(); s.bind(("127.0.0.%d" % (2 + i % 4), 0)); s.connect(("127.0.0.1", port))
    kind = 0 if len(sys.argv) > 3 and sys.argv[3] == "bodies" else i % 3
    if kind == 0:
        s.sendall(b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\np")
    elif kind == 2:
        s.sendall(b"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    held.append((kind, s))
time.sleep(0.5)
start = time.monotonic()
first = None; tries = 0; answered = 0; latencies = []
last_trickle = start
while time.monotonic() - start < duration:
    now = time.monotonic()
    if now - last_trickle >= 1:
        last_trickle = now
        for kind, s in held:
            try:
                if kind == 0: s.send(b"w")
                elif kind == 2: s.send(b"X-T: 1\r\n")
            except OSError: pass
    tries += 1
    t0 = time.monotonic()
    c = socket.socket(); c.bind(("127.0.0.6", 0)); c.settimeout(2)
    try:
        c.connect(("127.0.0.1", port)); c.sendall(b"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        data = c.recv(64)
        if data.startswith(b"HTTP/1.1 200"):
            answered += 1; latencies.append(time.monotonic() - t0)
            if first is None: first = time.monotonic() - start
    except OSError: pass
    c.close()
    time.sleep(0.25)
closed = 0
for kind, s in held:
    s.setblocking(False)
    try:
        s.recv(1)
        closed += 1  # answered or closed
    except BlockingIOError: pass
    except OSError: closed += 1
print("first answer after %s s; %d of %d tries answered; median latency %.1f ms; %d of 128 holders answered or closed by then" % (
    "%.2f" % first if first is not None else "never", answered, tries,
    1000 * sorted(latencies)[len(latencies) // 2] if latencies else float("nan"), closed))
server.stdin.close(); server.wait(timeout=30)
