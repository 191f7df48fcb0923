#!/usr/bin/env python3
"""Checks of bench/hostile_probe.sh against a running core; each prints one
line "PASS|FAIL <check>: <figures>".

  hostile_probe.py PORT PID tokens TOKEN KEY PROJECT PATH
  hostile_probe.py PORT PID projects TOKEN NAME...
  hostile_probe.py PORT PID titles TOKEN PROJECT N
  hostile_probe.py PORT PID websockets N
  hostile_probe.py PORT PID logins N KIB
  hostile_probe.py PORT PID partial N
  hostile_probe.py PORT PID parallel TOKEN PROJECT TABLE N MIB
"""
import base64
import concurrent.futures
import hashlib
import hmac
import json
import os
import socket
import sys
import threading
import time
import urllib.request
import urllib.error

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_frame_limits as frame  # noqa: E402

HOST = "127.0.0.1"


def report(ok, check, figures):
    print(f"{'PASS' if ok else 'FAIL'} {check}: {figures}", flush=True)


def call(port, method, path, token=None, project=None, body=None, timeout=60):
    req = urllib.request.Request(f"http://{HOST}:{port}/core{path}", data=body, method=method)
    if token:
        req.add_header("Authorization", f"Bearer {token}")
    if project:
        req.add_header("x-request-project", project)
    req.add_header("Content-Type", "application/json")
    t0 = time.time()
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read(), time.time() - t0
    except urllib.error.HTTPError as e:
        return e.code, e.read(), time.time() - t0


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def sign(header, claims, key):
    alg = {"HS256": hashlib.sha256, "HS512": hashlib.sha512}[header["alg"]]
    head = b64(json.dumps(header, separators=(",", ":")).encode()) + "." + \
        b64(json.dumps(claims, separators=(",", ":")).encode())
    return head + "." + b64(hmac.new(key.encode(), head.encode(), alg).digest())


def tokens(port, token, key, project, path):
    header = json.loads(unb64(token.split(".")[0]))
    claims = json.loads(unb64(token.split(".")[1]))
    cases = [("the same claims signed again (control)", header, claims, 200)]
    cases.append(("HS256 on an HS512 service", dict(header, alg="HS256"), claims, 401))
    cases.append(("no exp", header, {k: v for k, v in claims.items() if k != "exp"}, 401))
    typed = json.loads(json.dumps(claims))
    # the token type sits in the custom claims
    def retype(v):
        if isinstance(v, dict):
            return {k: ("other" if k == "tokenType" and isinstance(x, str) else retype(x)) for k, x in v.items()}
        return v
    typed = retype(typed)
    cases.append(("type \"other\"", header, typed, 401))
    for name, h, c, want in cases:
        code, body, _ = call(port, "GET", path, sign(h, c, key), project)
        report(code == want, f"token {name}", f"{code} (want {want}) {body[:120].decode(errors='replace')}")


def projects(port, token, names):
    for name in names:
        code, body, _ = call(port, "POST", "/register/admin", None, name, b'{"password":"abcd1234"}')
        code2, body2, _ = call(port, "GET", "/time", None, name)
        ok = code == 400 and code2 == 400
        report(ok, f"project {name[:20]}{'...(%d bytes)' % len(name) if len(name) > 20 else ''}",
               f"register {code} {body[:100].decode(errors='replace')}; GET /time {code2}")


def titles(port, token, project, n):
    title = f"probe title {os.getpid()}"
    ids = [f"dup{os.getpid()}x{i}" for i in range(n)]
    barrier = threading.Barrier(n)

    def create(i):
        body = json.dumps({"id": ids[i], "title": title,
                           "schema": {"properties": {"name": {"type": "string"}}}}).encode()
        barrier.wait()
        return call(port, "POST", "/t/schema", token, project, body)[0]

    with concurrent.futures.ThreadPoolExecutor(n) as pool:
        codes = list(pool.map(create, range(n)))
    def stored_one(i):
        code, body, _ = call(port, "GET", f"/t/schema/{i}", token, project)
        try:
            return code == 200 and json.loads(body).get("id") == i
        except (ValueError, AttributeError):
            return False
    stored = [i for i in ids if stored_one(i)]
    report(len(stored) == 1 and codes.count(200) == 1, f"{n} parallel creates of one title",
           f"answers {sorted(codes)}, stored {len(stored)}")


def websockets(port, pid, n):
    socks = []
    refused = 0
    first_refusal = ""
    for _ in range(n):
        s = frame.connect(port)
        s.sendall(frame.HANDSHAKE)
        head = frame.read_head(s)
        if head.startswith(b"HTTP/1.1 101"):
            socks.append(s)
        else:
            refused += 1
            first_refusal = first_refusal or head.split(b"\r\n", 1)[0].decode()
            s.close()
    other = frame.get_time(frame.connect(port))
    # the silent ones: the server pings, gets no answer and closes
    t0 = time.time()
    closed = 0
    for s in socks:
        s.settimeout(max(1.0, 75 - (time.time() - t0)))
        try:
            while s.recv(4096):
                pass
            closed += 1
        except (socket.timeout, ConnectionResetError):
            pass
        s.close()
    took = time.time() - t0
    report(len(socks) == 64 and refused == n - 64 and closed == len(socks) and other.endswith("200 OK"),
           f"{n} silent WebSocket sessions from one address",
           f"{len(socks)} opened, {refused} refused ({first_refusal}), /core/time {other}; "
           f"{closed} closed by the server within {took:.0f} s")


def logins(port, pid, n, kib):
    before = frame.status(pid)["rss_mib"]
    head = (f"POST /core/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {kib << 10}\r\n\r\n").encode()
    socks = []
    for _ in range(n):
        s = frame.connect(port)
        s.sendall(head)
        s.setblocking(False)
        socks.append([s, 0, b""])
    block = b"0" * (64 << 10)
    peak = before
    pending = n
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
        peak = max(peak, frame.status(pid)["rss_mib"])
    answers = {}
    for s, _, reply in socks:
        first = reply.split(b"\r\n", 1)[0].decode()
        answers[first] = answers.get(first, 0) + 1
        s.close()
    # the peak (VmHWM) counts what arrived between two samples too
    hwm = int(open(f"/proc/{pid}/status").read().split("VmHWM:")[1].split()[0]) / 1024
    ok = list(answers) == ["HTTP/1.1 413 Payload Too Large"] and peak - before < 100
    report(ok, f"{n} parallel anonymous {kib >> 10} MiB logins",
           f"answers {answers}; resident {before:.0f} -> peak {peak:.0f} MiB (+{peak - before:.0f}), "
           f"high-water mark {hwm:.0f} MiB")


def partial(port, pid, n):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks = []
    for _ in range(n):
        s = frame.connect(port)
        s.sendall(b"GET /core/time HTTP/1.1\r\nHost: x\r\nX-Slow: ")
        socks.append(s)
    t0 = time.time()
    served = [frame.get_time(frame.connect(port)) for _ in range(5)]
    closed = 0
    for s in socks:
        s.settimeout(max(1.0, 40 - (time.time() - t0)))
        try:
            while s.recv(4096):
                pass
            closed += 1
        except (socket.timeout, ConnectionResetError):
            pass
        s.close()
    took = time.time() - t0
    ok = all(x.endswith("200 OK") for x in served) and closed == n
    report(ok, f"{n} partial headers, request timeout unset",
           f"5 normal requests {sorted(set(served))}; {closed} of {n} closed by the server within {took:.1f} s")


def parallel(port, token, project, table, n, mib):
    for i in range(n):
        call(port, "POST", f"/t/{table}/d", token, project,
             json.dumps({"id": f"p{i}", "name": "pump", "note": "small"}).encode())
    body = b'{"note":"' + b"p" * (mib << 20) + b'"}'
    slowest = [0.0]
    done = threading.Event()

    def clock():
        while not done.is_set():
            slowest[0] = max(slowest[0], call(port, "GET", "/time")[2])
            time.sleep(0.05)

    watcher = threading.Thread(target=clock)
    watcher.start()
    t0 = time.time()
    with concurrent.futures.ThreadPoolExecutor(n) as pool:
        codes = list(pool.map(lambda i: call(port, "PATCH", f"/t/{table}/d/p{i}", token, project, body, 300)[0],
                              range(n)))
    took = time.time() - t0
    done.set()
    watcher.join()
    rss = frame.status(os.environ["PROBE_PID"])["rss_mib"]
    report(codes.count(200) == n and slowest[0] < 0.2, f"{n} parallel {mib} MiB writes",
           f"answers {sorted(set(codes))} in {took:.1f} s; slowest GET /core/time meanwhile "
           f"{slowest[0] * 1000:.0f} ms; resident after {rss:.0f} MiB")


def main():
    port, pid, check, args = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    os.environ["PROBE_PID"] = str(pid)
    if check == "tokens":
        tokens(port, *args)
    elif check == "projects":
        projects(port, args[0], args[1:])
    elif check == "titles":
        titles(port, args[0], args[1], int(args[2]))
    elif check == "websockets":
        websockets(port, pid, int(args[0]))
    elif check == "logins":
        logins(port, pid, int(args[0]), int(args[1]))
    elif check == "partial":
        partial(port, pid, int(args[0]))
    elif check == "parallel":
        parallel(port, args[0], args[1], args[2], int(args[3]), int(args[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
