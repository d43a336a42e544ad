#!/usr/bin/env python3
"""Black-box check of the command server over loopback, with plain sockets.

Replays the dialogue of every reply kind against cmdserver_test_server and compares the raw
bytes; then several clients in different phases (COUNT, WHOS), a client that sends nothing,
peers that close mid-line, half-close or reset, and 2,000 sequential sessions after which the
server's open handles and threads must be back where they started.

Usage: blackbox_client.py <path of cmdserver_test_server>
"""
import os
import select
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import EMULATOR, command  # noqa: E402

GBK_REFUSAL = "代码/口令不正确，或用户已过期！".encode("gbk")
HANG_GUARD = 60  # seconds; only so that a missing reply fails instead of stalling the run

failures = []


def check(name, expected, got):
    if expected != got:
        failures.append(f"{name}:\n  expected {expected!r}\n  got      {got!r}")


def refusal(user):
    return b'530 "' + user + b'" ' + GBK_REFUSAL + b"\r\n"


def logged_in(banner, user):
    return (b"220 " + banner + b"\r\n331 Password required for " + user + b"\r\n230 User " + user +
            b" logged in.\r\n")


class Server:
    def __init__(self, program, *flags):
        self.proc = subprocess.Popen(command(program, "--port", "0", "--watch-stdin", *flags),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        first = self.proc.stdout.readline().split()
        assert first and first[0] == b"PORT", first
        self.port = int(first[1])

    def stop(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=HANG_GUARD)

    def handles(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def threads(self):
        with open(f"/proc/{self.proc.pid}/status") as status:
            for line in status:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        return -1


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD)
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data)

    def half_close(self):
        self.sock.shutdown(socket.SHUT_WR)

    def reset(self):
        """Closes with a reset instead of an orderly end."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def _fill(self):
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        self.pending += data
        return bool(data)

    def read_bytes(self, count):
        while len(self.pending) < count and self._fill():
            pass
        out, self.pending = self.pending[:count], self.pending[count:]
        return out

    def read_line(self):
        while b"\n" not in self.pending:
            if not self._fill():
                out, self.pending = self.pending, b""
                return out
        out, _, self.pending = self.pending.partition(b"\n")
        return out + b"\n"

    def ask(self, line):
        self.send(line + b"\r\n")
        return self.read_line()

    def read_all(self):
        while self._fill():
            pass
        out, self.pending = self.pending, b""
        return out

    def idle_and_open(self):
        """True when nothing has arrived and the server has not closed: nothing to read now."""
        readable, _, _ = select.select([self.sock], [], [], 0)
        return not readable and not self.pending

    def close(self):
        self.sock.close()


def ext_calls(port):
    c = Client(port)
    c.send(b"USER probe\r\nPASS p\r\nXMKD CALLS\r\nQUIT\r\n")
    out = c.read_all().split(b"\r\n")
    c.close()
    return int(out[3][4:])


def login(c, user, password=b"pw"):
    c.read_line()
    c.ask(b"USER " + user)
    reply = c.ask(b"PASS " + password)
    assert reply == b"230 User " + user + b" logged in.\r\n", reply


LOGIN = b"USER alice\r\nPASS pw\r\n"
WELCOME = logged_in(b"hello", b"alice")
NOT_UNDERSTOOD = b'500 "%s": command not understood\r\n'
NOT_RECOGNIZED = b'500 Syntax error, "%s" not recognized\r\n'
LONG_NAME = b"n" * (512 - 5)  # with "USER " the longest line taken before login
LONG_WORD = b"w" * (64 * 1024 - 8)  # with "XMKD DO " the longest line taken after login
NO_SESSION = b"257 (cannot recongnize SessionData)\r\n"

# (name, server, bytes sent at once, transcript until the server closes, ext commands run,
#  client closes its sending side after sending)
CASES = [
    ("quit at once", "scripted", b"QUIT\r\nXMKD IMPORT\r\n", b"220 hello\r\n221 bye\r\n", 0, False),
    ("quit lower case with argument", "scripted", b"quit now\r\n", b"220 hello\r\n221 bye\r\n", 0, False),
    ("quit waiting for PASS", "scripted", b"user alice\r\nQuit x\r\nPASS pw\r\n",
     b"220 hello\r\n331 Password required for alice\r\n221 bye\r\n", 0, False),
    ("USER without argument", "scripted", b"USER\r\nQUIT\r\n",
     b"220 hello\r\n331 Password required for \r\n221 bye\r\n", 0, False),
    ("USER with a blank only", "scripted", b"USER \r\nQUIT\r\n",
     b"220 hello\r\n331 Password required for \r\n221 bye\r\n", 0, False),
    ("every blank after the first is the argument's", "scripted", b"USER  alice \r\nQUIT\r\n",
     b"220 hello\r\n331 Password required for  alice \r\n221 bye\r\n", 0, False),
    ("one CR before LF dropped, others kept, NUL kept", "scripted",
     b"USER a\rb\x00c\r\r\nQUIT\r\n",
     b"220 hello\r\n331 Password required for a\rb\x00c\r\r\n221 bye\r\n", 0, False),
    ("bare LF ends a line", "scripted", b"USER alice\nPASS pw\nXMKD WHO\nQUIT\n",
     WELCOME + b"257 alice\r\n221 bye\r\n", 0, False),
    ("words the login phase does not know", "scripted",
     b" USER alice\r\n\n\r\nUSER\talice\r\nPASS x\r\nnoop a b\r\nus\xb4er x\r\nXMKD COUNT\r\nQUIT\r\n",
     b"220 hello\r\n" + NOT_UNDERSTOOD % b"" + NOT_UNDERSTOOD % b"" + NOT_UNDERSTOOD % b"" +
     NOT_UNDERSTOOD % b"USER\tALICE" + NOT_UNDERSTOOD % b"PASS" + NOT_UNDERSTOOD % b"NOOP" +
     NOT_UNDERSTOOD % b"US\xb4ER" + NOT_UNDERSTOOD % b"XMKD" + b"221 bye\r\n", 0, False),
    ("user name fixed once given", "scripted",
     b"USER alice\r\nUSER bob\r\nQUIT x\r\n",
     b"220 hello\r\n331 Password required for alice\r\n" + NOT_UNDERSTOOD % b"USER" + b"221 bye\r\n",
     0, False),
    ("second USER ignored; login names the first", "scripted",
     b"USER alice\r\nuser bob\r\nPASS pw\r\nXMKD WHO\r\nQUIT\r\n",
     b"220 hello\r\n331 Password required for alice\r\n" + NOT_UNDERSTOOD % b"USER" +
     b"230 User alice logged in.\r\n257 alice\r\n221 bye\r\n", 0, False),
    ("refused login; lines behind it never run", "scripted",
     b"USER alice\r\nPASS wrong\r\nXMKD IMPORT\r\nQUIT\r\n",
     b"220 hello\r\n331 Password required for alice\r\n" + refusal(b"alice"), 0, False),
    ("login check fails", "scripted", b"USER explode\r\nPASS x\r\nXMKD IMPORT\r\n",
     b"220 hello\r\n331 Password required for explode\r\nauth down\r\n", 0, False),
    ("OnAfterConnected fails", "scripted", b"USER late\r\nPASS x\r\nXMKD IMPORT\r\n",
     logged_in(b"hello", b"late") + b"after failed\r\n", 0, False),
    ("no login check: every login refused; empty greeting", "noauth",
     b"USER bob\r\nPASS pw\r\nXMKD COUNT\r\n",
     b"220 \r\n331 Password required for bob\r\n" + refusal(b"bob"), 0, False),
    ("words the command phase does not know", "scripted",
     LOGIN + b"NOOP\r\n\r\n\n user x\r\nuser x\r\nPASS y\r\nXMKD\tCOUNT\r\nxmkdx\r\nQUIT\r\n",
     WELCOME + NOT_RECOGNIZED % b"NOOP" + NOT_RECOGNIZED % b"" + NOT_RECOGNIZED % b"" +
     NOT_RECOGNIZED % b"" + NOT_RECOGNIZED % b"USER" + NOT_RECOGNIZED % b"PASS" +
     NOT_RECOGNIZED % b"XMKD\tCOUNT" + NOT_RECOGNIZED % b"XMKDX" + b"221 bye\r\n", 0, False),
    ("WHO, parameter ignored, MKD and XMKD alike", "scripted",
     LOGIN + b"MKD WHO extra\r\nmkd who\r\nXMKD wHo  x\r\nQUIT\r\n",
     WELCOME + b"257 alice\r\n257 alice\r\n257 alice\r\n221 bye\r\n", 0, False),
    ("ext commands: empty, blanks, case, tabs, double-byte text", "scripted",
     LOGIN + b"XMKD\r\nXMKD \r\nXMKD  COUNT\r\nxmkd import Xy z\r\nMKD import\tx y\r\n"
     b"XMKD whoami\r\nXMKD counts\r\nXMKD wh\xd5o \xd5ab  \r\nQUIT\r\n",
     WELCOME + b"257 [|]\r\n257 [|]\r\n257 [|COUNT]\r\n257 [IMPORT|Xy z]\r\n257 [IMPORT\tX|y]\r\n"
     b"257 [WHOAMI|]\r\n257 [COUNTS|]\r\n257 [WH\xd5O|\xd5ab  ]\r\n221 bye\r\n", 8, False),
    ("handler error and several-line result; session goes on", "scripted",
     LOGIN + b"XMKD BOOM\r\nXMKD MULTI\r\nXMKD WHO\r\nQUIT\r\n",
     WELCOME + b"500 boom\r\n257 a\r\nb\r\n257 alice\r\n221 bye\r\n", 2, False),
    ("QUIT in the command phase; lines behind it never run", "scripted",
     LOGIN + b"quit bye\r\nXMKD IMPORT\r\nXMKD WHO\r\n", WELCOME + b"221 bye\r\n", 0, False),
    ("lines received before the peer closed run; bytes after the last LF do not", "scripted",
     LOGIN + b"XMKD IMPORT\r\nXMKD NEVER", WELCOME + b"257 [IMPORT|]\r\n", 1, True),
    ("peer closes right after logging in: nothing more is sent", "scripted", LOGIN, WELCOME, 0, True),
    ("peer closes mid-line while waiting for USER", "scripted", b"USER al", b"220 hello\r\n", 0, True),
    ("peer closes mid-line while waiting for PASS", "scripted", b"USER alice\r\nPASS p",
     b"220 hello\r\n331 Password required for alice\r\n", 0, True),
    ("longest line taken before login", "scripted", b"USER " + LONG_NAME + b"\r\nQUIT\r\n",
     b"220 hello\r\n331 Password required for " + LONG_NAME + b"\r\n221 bye\r\n", 0, False),
    ("longer line before login ends the session", "scripted", b"USER " + LONG_NAME + b"n\r\nQUIT\r\n",
     b"220 hello\r\n500 Line too long.\r\n", 0, False),
    ("longest line taken after login", "scripted", LOGIN + b"XMKD DO " + LONG_WORD + b"\r\nQUIT\r\n",
     WELCOME + b"257 [DO|" + LONG_WORD + b"]\r\n221 bye\r\n", 1, False),
    ("longer line after login ends the session", "scripted", LOGIN + b"XMKD DO " + LONG_WORD + b"w\r\nQUIT\r\n",
     WELCOME + b"500 Line too long.\r\n", 0, False),
    ("OnExtCommand on the main thread", "main",
     LOGIN + b"XMKD import x\r\nXMKD BOOM\r\nXMKD MULTI\r\nXMKD WHO\r\nQUIT\r\n",
     WELCOME + b"257 main [IMPORT|x]\r\n500 boom\r\n257 a\r\nb\r\n257 alice\r\n221 bye\r\n", 3, False),
    ("both handlers: only the connection thread's runs", "both",
     LOGIN + b"XMKD import x\r\nQUIT\r\n", WELCOME + b"257 [IMPORT|x]\r\n221 bye\r\n", 1, False),
    ("no ext handler", "none", LOGIN + b"XMKD import x\r\nXMKD\r\nXMKD WHO\r\nQUIT\r\n",
     WELCOME + b"500 OnExtCommand() not defined.\r\n500 OnExtCommand() not defined.\r\n"
     b"257 alice\r\n221 bye\r\n", 0, False),
    ("OnConnect's own object in the slot: login works, no session record", "foreign",
     b"USER zed\r\nPASS x\r\nXMKD WHO\r\nXMKD WHOS\r\nMKD who x\r\nQUIT\r\n",
     logged_in(b"hello", b"zed") + NO_SESSION * 3 + b"221 bye\r\n", 0, False),
]


def run_cases(servers):
    for name, key, sent, expected, calls, half_close in CASES:
        server = servers[key]
        counted = key in ("scripted", "main", "both")
        before = ext_calls(server.port) if counted else 0
        c = Client(server.port)
        c.send(sent)
        if half_close:
            c.half_close()
        check(name, expected, c.read_all())
        c.close()
        if counted:
            # +1: the CALLS asked by ext_calls itself.
            check(name + " (ext commands run)", calls, ext_calls(server.port) - before - 1)


def run_sessions(server):
    """COUNT and WHOS over clients in every phase, in the order they were accepted; returns
    clients left open in each phase."""
    port = server.port
    alice = Client(port)
    login(alice, b"alice")
    check("COUNT alone", b"257 1\r\n", alice.ask(b"xmkd count"))
    waiting_user = Client(port)
    check("greeting", b"220 hello\r\n", waiting_user.read_line())
    check("COUNT with a client before USER", b"257 2\r\n", alice.ask(b"XMKD COUNT"))
    bob = Client(port)
    login(bob, b"bob")
    waiting_pass = Client(port)
    waiting_pass.read_line()
    check("331", b"331 Password required for carol\r\n", waiting_pass.ask(b"USER carol"))
    check("COUNT with four", b"257 4\r\n", bob.ask(b"MKD COUNT x"))
    whos = b"257 \r\nalice\r\n\r\nbob\r\n\r\n\r\n"
    alice.send(b"XMKD WHOS\r\n")
    check("WHOS, two still logging in", whos, alice.read_bytes(len(whos)))
    check("230", b"230 User carol logged in.\r\n", waiting_pass.ask(b"PASS pw"))
    whos = b"257 \r\nalice\r\n\r\nbob\r\ncarol\r\n\r\n"
    bob.send(b"mkd whos extra\r\n")
    check("WHOS after PASS", whos, bob.read_bytes(len(whos)))
    check("QUIT", b"221 bye\r\n", bob.ask(b"QUIT"))
    check("closed after QUIT", b"", bob.read_all())
    bob.close()
    check("waiting client untouched", True, waiting_user.idle_and_open())
    waiting_pass.send(b"XMKD WH")  # mid-line
    # Left open for switching off, one in each phase.
    return [alice, waiting_user, waiting_pass]


def wait_until(what, condition):
    deadline = time.monotonic() + HANG_GUARD
    while not condition():
        if time.monotonic() > deadline:
            failures.append("never came about: " + what())
            return
        time.sleep(0.05)


def run_churn(server, sessions=2000):
    """Sequential sessions ending in every way; afterwards nothing may be left behind."""
    port = server.port
    probe = Client(port)
    login(probe, b"probe")
    # A few sessions first, so that what the system opens once, on first use (Wine does
    # so for sockets), is in the counts the churn is compared with.
    for _ in range(10):
        c = Client(port)
        c.send(LOGIN + b"XMKD COUNT\r\nQUIT\r\n")
        c.read_all()
        c.close()
    wait_until(lambda: "the list back to the probe alone before the churn",
               lambda: probe.ask(b"XMKD COUNT") == b"257 1\r\n")
    base_handles, base_threads = server.handles(), server.threads()
    normal = LOGIN + b"XMKD COUNT\r\nQUIT\r\n"
    for i in range(sessions):
        c = Client(port)
        kind = i % 5
        if kind == 0:
            c.send(normal)
            transcript = c.read_all()
            if not transcript.startswith(WELCOME) or not transcript.endswith(b"221 bye\r\n"):
                check(f"session {i}", b"... 221 bye", transcript)
                break
        elif kind == 1:  # reset mid-line
            c.send(b"USER alice\r\nPA")
            c.reset()
            continue
        elif kind == 2:  # reset after login, a reply still on its way
            c.send(LOGIN + b"XMKD MULTI\r\n")
            c.read_line()
            c.reset()
            continue
        elif kind == 3:  # half-closed after a command
            c.send(LOGIN + b"XMKD WHO\r\n")
            c.half_close()
            check(f"half-closed session {i}", WELCOME + b"257 alice\r\n", c.read_all())
        else:  # refused login
            c.send(b"USER alice\r\nPASS wrong\r\n")
            check(f"refused session {i}", b"220 hello\r\n331 Password required for alice\r\n" +
                  refusal(b"alice"), c.read_all())
        c.close()
    wait_until(lambda: "the list back to the probe alone",
               lambda: probe.ask(b"XMKD COUNT") == b"257 1\r\n")
    wait_until(lambda: f"open handles back to {base_handles} (now {server.handles()})",
               lambda: server.handles() <= base_handles)
    wait_until(lambda: f"threads back to {base_threads} (now {server.threads()})",
               lambda: server.threads() <= base_threads)
    check("probe still served", b"257 probe\r\n", probe.ask(b"XMKD WHO"))
    probe.close()


def run_out_of_handles(program):
    """A server whose process has no handle left for a connection still answers it."""
    import resource

    def few_handles():
        resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))

    proc = subprocess.Popen(command(program, "--port", "0", "--watch-stdin", "--max-connections", "1000",
                                    "--max-connections-per-address", "0"),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=few_handles)
    try:
        first = proc.stdout.readline().split()
        port = int(first[1])
        held = []
        firsts = []
        for _ in range(80):
            s = socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD)
            held.append(s)
            try:
                firsts.append(s.recv(4096))
            except OSError:
                firsts.append(b"")
        greeted = sum(f.startswith(b"220 ") for f in firsts)
        refused = sum(f == b"421 Too many connections, try again later.\r\n" for f in firsts)
        check("out of handles: every connection answered (greeted + refused)", len(held), greeted + refused)
        check("out of handles: some connections beyond the handles", True, refused > 0)
        for s in held:
            s.close()
        # The server learns of the closes as it gets to them (slowly under a sanitizer):
        # until then a new connection may still find no handle and be refused.
        last = []

        def greets_again():
            c = Client(port)
            try:
                last[:] = [c.read_line()]
            finally:
                c.close()
            return last[0].startswith(b"220 ")

        wait_until(lambda: f"served again once handles are free (last answer {last[0]!r})", greets_again)
    finally:
        proc.stdin.close()
        proc.wait(timeout=HANG_GUARD)


def main():
    program = sys.argv[1]
    # The idle client and the client left waiting for USER stay in the login phase for as long
    # as the whole run takes, which on a loaded machine (or under Wine) may pass the default
    # login deadline: their servers have none, so that only what is checked can close them.
    no_login_deadline = ("--login-timeout", "0")
    servers = {
        "scripted": Server(program, "--scripted", "--login-message", "hello", "--session-timeout", "1",
                           *no_login_deadline),
        "main": Server(program, "--scripted", "--ext", "main", "--login-message", "hello"),
        "both": Server(program, "--scripted", "--ext", "both", "--login-message", "hello"),
        "none": Server(program, "--scripted", "--ext", "none", "--login-message", "hello"),
        "noauth": Server(program, "--no-auth", "--login-message", ""),
        "foreign": Server(program, "--scripted", "--foreign-slot", "--login-message", "hello"),
        "sessions": Server(program, "--scripted", "--login-message", "hello", "--session-timeout", "600",
                           *no_login_deadline),
        "churn": Server(program, "--scripted", "--login-message", "hello"),
        "default": Server(program),
    }
    try:
        # Sends nothing for the whole run: it keeps its greeting and its connection.
        idle = Client(servers["scripted"].port)
        check("greeting of the idle client", b"220 hello\r\n", idle.read_line())

        banner = Client(servers["default"].port).read_line()
        check("default banner: one line after 220", True,
              banner.startswith(b"220 ") and len(banner) > 6 and banner.count(b"\n") == 1 and
              banner.find(b"\r") == len(banner) - 2)

        run_cases(servers)
        left_open = run_sessions(servers["sessions"])
        run_churn(servers["churn"])

        check("idle client still connected, nothing sent", True, idle.idle_and_open())
        check("idle client then logs in", b"331 Password required for late\r\n", idle.ask(b"USER late"))
        check("idle client quits", b"221 bye\r\n", idle.ask(b"QUIT"))
        idle.close()
    finally:
        # The sessions server waits up to 600 s for its connections: it only stops within
        # the hang guard if switching off closes them.
        codes = {key: server.stop() for key, server in servers.items()}
    for key, code in codes.items():
        check(f"server {key} exit code", 0, code)
    # Switching off ends sessions without a word; one still before login hears why.
    for c, last in zip(left_open, (b"", b"421 Server stopping, closing the connection.\r\n", b"")):
        check("switched off: the last bytes", last, c.read_all())
    # The process's handle limit is this system's; Windows has none per process for sockets.
    if not EMULATOR:
        run_out_of_handles(program)

    for failure in failures:
        print("FAIL " + failure)
    if failures:
        sys.exit(1)
    print(f"black-box client: {len(CASES)} dialogues and the session checks ok")


if __name__ == "__main__":
    main()
