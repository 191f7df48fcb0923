#!/usr/bin/env python3
"""Drives a running `core` with the large hostile loads its HTTP frame must
carry, and prints what the server's process did (threads, resident memory,
log lines). Usage:

  bench/http_frame_limits.py PORT PID CHECK [options]

CHECK is one of:
  websockets N     open N sessions on /core/time/ws, then one more; threads and
                   memory of the server before and after, the answer past the
                   bound, whether /core/time still answers
  post MIB         an anonymous POST of MIB MiB to /core/t/schema
  range PATH       a slow `bytes=0-` reader of /core/fileServer/PATH
  idle N [LOG]     N idle connections (from several processes), then /core/time
                   on a connection opened before them; LOG: the server's log
  smuggle          a request with "Transfer-Encoding: gzip" and a second
                   request behind it
  logins N KIB     N parallel anonymous POST /core/auth/login of KIB KiB each,
                   sending their bodies while they may; the answers, and the
                   server's resident memory before, at its peak and after
  partial N        N connections that send part of a header and stop; whether
                   /core/time is served meanwhile, and how long until the
                   server has closed them all (the header deadline)
"""
import multiprocessing
import os
import resource
import socket
import sys
import time

HOST = "127.0.0.1"


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return {"threads": int(out["Threads"]), "rss_mib": int(out["VmRSS"].split()[0]) / 1024}


def connect(port):
    s = socket.create_connection((HOST, port))
    s.settimeout(30)
    return s


def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def get_time(s):
    s.sendall(b"GET /core/time HTTP/1.1\r\nHost: x\r\n\r\n")
    return read_head(s).split(b"\r\n", 1)[0].decode()


HANDSHAKE = (b"GET /core/time/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def websockets(port, pid, n):
    before = status(pid)
    socks = []
    for _ in range(n):
        s = connect(port)
        s.sendall(HANDSHAKE)
        head = read_head(s)
        if not head.startswith(b"HTTP/1.1 101"):
            print("refused after", len(socks), "sessions:", head.split(b"\r\n", 1)[0].decode())
            s.close()
            break
        socks.append(s)
    during = status(pid)
    extra = connect(port)
    extra.sendall(HANDSHAKE)
    print("one more:", read_head(extra).split(b"\r\n", 1)[0].decode())
    print("/core/time:", get_time(connect(port)))
    print(f"{len(socks)} sessions: threads {before['threads']} -> {during['threads']}, "
          f"RSS {before['rss_mib']:.1f} -> {during['rss_mib']:.1f} MiB")
    for s in socks:
        s.close()


def post(port, pid, mib):
    before = status(pid)
    s = connect(port)
    s.sendall(f"POST /core/t/schema HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              f"Content-Length: {mib << 20}\r\n\r\n".encode())
    block = b"0" * (1 << 20)
    sent = 0
    s.setblocking(False)
    reply = b""
    peak = before["rss_mib"]
    while sent < mib and b"\r\n\r\n" not in reply:
        try:
            s.send(block)
            sent += 1
        except (BlockingIOError, BrokenPipeError, ConnectionResetError):
            time.sleep(0.01)
        try:
            reply += s.recv(4096)
        except BlockingIOError:
            pass
        peak = max(peak, status(pid)["rss_mib"])
    s.setblocking(True)
    if b"\r\n\r\n" not in reply:
        reply += read_head(s)
    after = status(pid)
    print("reply:", reply.split(b"\r\n", 1)[0].decode(), f"after about {sent} MiB sent")
    print(f"RSS {before['rss_mib']:.1f} -> peak {peak:.1f} -> {after['rss_mib']:.1f} MiB")


def slow_range(port, pid, path):
    before = status(pid)
    s = connect(port)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(f"GET /core/fileServer/{path} HTTP/1.1\r\nHost: x\r\nRange: bytes=0-\r\n\r\n".encode())
    head = read_head(s)
    got = 0
    peak = before["rss_mib"]
    for _ in range(500):  # 5 s of reading 1 KiB every 10 ms
        got += len(s.recv(1024))
        time.sleep(0.01)
        peak = max(peak, status(pid)["rss_mib"])
    print("reply:", head.split(b"\r\n", 1)[0].decode(), f"{got} bytes read slowly")
    print(f"RSS {before['rss_mib']:.1f} -> peak {peak:.1f} MiB")
    s.close()


def hold(port, n, ready, done):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks = []
    for _ in range(n):
        try:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((HOST, port))
            socks.append(s)
        except OSError:
            break
    ready.put(len(socks))
    done.wait()


def idle(port, pid, n, log):
    lines0 = sum(1 for _ in open(log)) if log else 0
    early = connect(port)
    print("before:", get_time(early))
    procs, ready, done = [], multiprocessing.Queue(), multiprocessing.Event()
    per = 10000
    for i in range(0, n, per):
        p = multiprocessing.Process(target=hold, args=(port, min(per, n - i), ready, done))
        p.start()
        procs.append(p)
    opened = sum(ready.get() for _ in procs)
    time.sleep(3)
    t0 = time.time()
    answer = get_time(early)
    print(f"{opened} idle connections; /core/time on the early connection: {answer} "
          f"in {(time.time() - t0) * 1000:.1f} ms; server {status(pid)}")
    time.sleep(5)
    done.set()
    for p in procs:
        p.join()
    if log:
        new = [l for l in open(log)][lines0:]
        print(f"log: {len(new)} new lines over the run")
        for l in new[:5]:
            print("   ", l.rstrip()[:160])


def logins(port, pid, n, kib):
    before = status(pid)
    head = (f"POST /core/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {kib << 10}\r\n\r\n").encode()
    socks = []
    for _ in range(n):
        s = connect(port)
        s.sendall(head)
        s.setblocking(False)
        socks.append([s, 0, b""])
    block = b"0" * (64 << 10)
    peak = before["rss_mib"]
    pending = len(socks)
    while pending:
        pending = 0
        for c in socks:
            s, sent, reply = c
            if b"\r\n\r\n" in reply:
                continue
            pending += 1
            if sent < kib << 10:
                try:
                    c[1] += s.send(block[: (kib << 10) - sent])
                except (BlockingIOError, BrokenPipeError, ConnectionResetError):
                    pass
            try:
                got = s.recv(4096)
                c[2] += got if got else b"closed\r\n\r\n"
            except BlockingIOError:
                pass
            except ConnectionResetError:
                c[2] += b"reset\r\n\r\n"
        peak = max(peak, status(pid)["rss_mib"])
    answers = {}
    for s, _, reply in socks:
        first = reply.split(b"\r\n", 1)[0].decode()
        answers[first] = answers.get(first, 0) + 1
        s.close()
    after = status(pid)
    print("answers:", answers)
    print(f"RSS {before['rss_mib']:.1f} -> peak {peak:.1f} -> {after['rss_mib']:.1f} MiB")


def partial(port, pid, n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks = []
    for _ in range(n):
        s = connect(port)
        s.sendall(b"GET /core/time HTTP/1.1\r\nHost: x\r\nX-Slow: ")
        socks.append(s)
    t0 = time.time()
    served = [get_time(connect(port)) for _ in range(5)]
    print(f"{n} partial headers; 5 normal requests: {served}; server {status(pid)}")
    for s in socks:
        s.settimeout(60)
        try:
            while s.recv(4096):
                pass
        except (socket.timeout, ConnectionResetError):
            pass
    print(f"all {n} closed by the server {time.time() - t0:.1f} s after they stopped sending")


def smuggle(port, _pid):
    s = connect(port)
    s.sendall(b"POST /core/time HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
              b"GET /core/time HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    first = data.split(b"\r\n", 1)[0].decode()
    print(f"responses: {data.count(b'HTTP/1.1 ')}, first: {first}, then closed")


def main():
    port, pid, check = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    args = sys.argv[4:]
    if check == "websockets":
        websockets(port, pid, int(args[0]))
    elif check == "post":
        post(port, pid, int(args[0]))
    elif check == "range":
        slow_range(port, pid, args[0])
    elif check == "idle":
        idle(port, pid, int(args[0]), args[1] if len(args) > 1 else None)
    elif check == "smuggle":
        smuggle(port, pid)
    elif check == "logins":
        logins(port, pid, int(args[0]), int(args[1]))
    elif check == "partial":
        partial(port, pid, int(args[0]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
