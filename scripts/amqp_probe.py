#!/usr/bin/env python3
"""Minimal AMQP 0-9-1 client used to check the local broker really works.

No AMQP library is installed on the build machines for Python, so this speaks
the wire protocol directly: enough to log in, open a vhost, declare a queue,
publish one message, fetch it back and delete the queue.

  amqp_probe.py login URL          log in and open the vhost
  amqp_probe.py put   URL QUEUE BODY   declare QUEUE and publish BODY to it
  amqp_probe.py take  URL QUEUE     fetch one message (printed), delete QUEUE
  amqp_probe.py roundtrip URL       put + take on a throwaway queue

URL is amqp://user:pass@host:port/vhost (an empty vhost path means "/").
Exit status 0 on success; on failure a one-line reason goes to stderr.
"""
import os
import socket
import struct
import sys
import time
import urllib.parse

FRAME_METHOD, FRAME_HEADER, FRAME_BODY, FRAME_HEARTBEAT = 1, 2, 3, 8
FRAME_END = 0xCE


class ProbeError(Exception):
    pass


def shortstr(s):
    b = s.encode()
    return struct.pack("!B", len(b)) + b


def longstr(b):
    if isinstance(b, str):
        b = b.encode()
    return struct.pack("!I", len(b)) + b


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ProbeError("truncated method frame")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def octet(self):
        return self.take(1)[0]

    def short(self):
        return struct.unpack("!H", self.take(2))[0]

    def long(self):
        return struct.unpack("!I", self.take(4))[0]

    def longlong(self):
        return struct.unpack("!Q", self.take(8))[0]

    def shortstr(self):
        return self.take(self.octet()).decode(errors="replace")

    def longstr(self):
        return self.take(self.long())


class Connection:
    def __init__(self, url, timeout=10.0):
        u = urllib.parse.urlparse(url)
        if u.scheme != "amqp":
            raise ProbeError("not an amqp:// URL: %s" % url)
        self.host = u.hostname or "127.0.0.1"
        self.port = u.port or 5672
        self.user = urllib.parse.unquote(u.username or "guest")
        self.password = urllib.parse.unquote(u.password or "guest")
        path = u.path[1:] if u.path.startswith("/") else u.path
        self.vhost = urllib.parse.unquote(path) or "/"
        self.sock = socket.create_connection((self.host, self.port), timeout=timeout)
        self.buf = b""

    def _recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ProbeError("server closed the connection")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_frame(self):
        while True:
            ftype, chan, size = struct.unpack("!BHI", self._recv_exact(7))
            payload = self._recv_exact(size)
            if self._recv_exact(1)[0] != FRAME_END:
                raise ProbeError("bad frame end marker")
            if ftype != FRAME_HEARTBEAT:
                return ftype, chan, payload

    def send_frame(self, ftype, chan, payload):
        self.sock.sendall(struct.pack("!BHI", ftype, chan, len(payload)) + payload + bytes([FRAME_END]))

    def send_method(self, chan, cls, meth, args=b""):
        self.send_frame(FRAME_METHOD, chan, struct.pack("!HH", cls, meth) + args)

    def expect(self, cls, meth):
        ftype, chan, payload = self.read_frame()
        if ftype != FRAME_METHOD:
            raise ProbeError("expected method %d.%d, got frame type %d" % (cls, meth, ftype))
        r = Reader(payload)
        got = (r.short(), r.short())
        if got == (10, 50) or got == (20, 40):
            code, text = r.short(), r.shortstr()
            raise ProbeError("server closed %s: %d %s" % ("connection" if got[0] == 10 else "channel", code, text))
        if isinstance(meth, tuple):
            if got[0] != cls or got[1] not in meth:
                raise ProbeError("expected %d.%s, got %d.%d" % (cls, meth, got[0], got[1]))
            return got[1], r
        if got != (cls, meth):
            raise ProbeError("expected %d.%d, got %d.%d" % (cls, meth, got[0], got[1]))
        return r

    def open(self):
        self.sock.sendall(b"AMQP\x00\x00\x09\x01")
        r = self.expect(10, 10)  # Connection.Start
        major, minor = r.octet(), r.octet()
        if (major, minor) != (0, 9):
            raise ProbeError("unexpected protocol version %d.%d" % (major, minor))
        r.longstr()  # server properties; not needed
        mechanisms = r.longstr().decode().split()
        if "PLAIN" not in mechanisms:
            raise ProbeError("server offers no PLAIN auth: %s" % mechanisms)
        response = b"\x00" + self.user.encode() + b"\x00" + self.password.encode()
        # ask for a Connection.Close on bad credentials instead of a bare
        # disconnect, so a refused login can be told from a dead server
        caps = shortstr("authentication_failure_close") + b"t\x01"
        props = shortstr("capabilities") + b"F" + struct.pack("!I", len(caps)) + caps
        self.send_method(0, 10, 11, struct.pack("!I", len(props)) + props + shortstr("PLAIN")
                         + longstr(response) + shortstr("en_US"))
        r = self.expect(10, 30)  # Connection.Tune
        channel_max, frame_max, _heartbeat = r.short(), r.long(), r.short()
        self.frame_max = frame_max or 131072
        self.send_method(0, 10, 31, struct.pack("!HIH", channel_max or 1, self.frame_max, 0))
        self.send_method(0, 10, 40, shortstr(self.vhost) + shortstr("") + b"\x00")
        self.expect(10, 41)  # Connection.Open-Ok
        self.send_method(1, 20, 10, shortstr(""))
        self.expect(20, 11)  # Channel.Open-Ok

    def declare(self, queue):
        # not durable, not auto-delete: it must survive this connection so
        # a second one (or rabbitmqctl) can see it
        self.send_method(1, 50, 10, struct.pack("!H", 0) + shortstr(queue) + b"\x00" + struct.pack("!I", 0))
        r = self.expect(50, 11)
        return r.shortstr(), r.long()

    def publish(self, queue, body):
        body = body.encode() if isinstance(body, str) else body
        self.send_method(1, 60, 40, struct.pack("!H", 0) + shortstr("") + shortstr(queue) + b"\x00")
        self.send_frame(FRAME_HEADER, 1, struct.pack("!HHQH", 60, 0, len(body), 0))
        self.send_frame(FRAME_BODY, 1, body)

    def get(self, queue):
        self.send_method(1, 60, 70, struct.pack("!H", 0) + shortstr(queue) + b"\x01")
        meth, r = self.expect(60, (71, 72))
        if meth == 72:
            return None
        ftype, _, payload = self.read_frame()
        if ftype != FRAME_HEADER:
            raise ProbeError("expected content header after Get-Ok")
        size = struct.unpack("!Q", payload[4:12])[0]
        body = b""
        while len(body) < size:
            ftype, _, payload = self.read_frame()
            if ftype != FRAME_BODY:
                raise ProbeError("expected body frame")
            body += payload
        return body

    def delete(self, queue):
        self.send_method(1, 50, 40, struct.pack("!H", 0) + shortstr(queue) + b"\x00")
        self.expect(50, 41)

    def close(self):
        try:
            self.send_method(0, 10, 50, struct.pack("!H", 200) + shortstr("bye") + struct.pack("!HH", 0, 0))
            self.expect(10, 51)
        finally:
            self.sock.close()


def take(conn, queue, wait=5.0):
    # publishing is asynchronous, so give the queue a moment to receive it
    deadline = time.monotonic() + wait
    while True:
        body = conn.get(queue)
        if body is not None:
            return body
        if time.monotonic() > deadline:
            raise ProbeError("queue %s stayed empty" % queue)
        time.sleep(0.1)


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    mode, url = argv[1], argv[2]
    conn = Connection(url)
    conn.open()
    if mode == "login":
        print("ok: logged in as %s on vhost %s" % (conn.user, conn.vhost))
    elif mode == "put" and len(argv) == 5:
        conn.declare(argv[3])
        conn.publish(argv[3], argv[4])
        # a round trip on the same channel makes sure the publish was processed
        conn.declare(argv[3])
    elif mode == "take" and len(argv) == 4:
        body = take(conn, argv[3])
        conn.delete(argv[3])
        sys.stdout.write(body.decode(errors="replace") + "\n")
    elif mode == "roundtrip":
        queue = "nb-probe-%d-%d" % (os.getpid(), int(time.time() * 1000))
        sent = "probe %s" % queue
        conn.declare(queue)
        conn.publish(queue, sent)
        got = take(conn, queue).decode(errors="replace")
        conn.delete(queue)
        if got != sent:
            raise ProbeError("sent %r, got back %r" % (sent, got))
        print("ok: message came back through queue %s" % queue)
    else:
        sys.stderr.write(__doc__)
        return 2
    conn.close()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (ProbeError, OSError) as e:
        sys.stderr.write("amqp_probe: %s\n" % e)
        sys.exit(1)
