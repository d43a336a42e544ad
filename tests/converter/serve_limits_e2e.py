"""`karbex serve` at its limits: a burst of connections under an address-space limit, after
which the right password must still log in (the check needs 64 MiB in one piece), and the
connection cap of --max-connections, beyond which a client gets one 421 line. Then the
attacks of one hostile address on the loopback (every 127/8 address is this host's):
holding every place before login, sending wrong passwords in parallel, and a stop while
its logins wait; the open-file limit; TCP keepalive on the server's sockets.

Usage: serve_limits_e2e.py KARBEX
"""
import ftplib
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HANG_GUARD = 60  # seconds; only so that a missing reply fails instead of stalling the run
PASSWORD = "limits"


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def start(karbex, config, *flags, address_space=None, open_files=None, said=None):
    """Starts serve; said, a list, receives its stderr lines up to "listening"."""
    def limit():
        if address_space:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if open_files:
            resource.setrlimit(resource.RLIMIT_NOFILE, open_files)

    server = subprocess.Popen([karbex, "serve", "--port", "0", "--config", config, *flags],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=limit)
    while True:
        line = server.stderr.readline().decode()
        check(line, "serve ended before listening")
        if said is not None:
            said.append(line)
        if "listening on port " in line:
            return server, int(line.split("listening on port ")[1].split()[0])


def threads(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def login(port, password=PASSWORD, source="127.0.0.1"):
    ftp = ftplib.FTP(encoding="latin-1", source_address=(source, 0))
    ftp.connect("127.0.0.1", port, timeout=HANG_GUARD)
    try:
        return ftp.login("ops", password)
    except ftplib.error_perm as e:
        return str(e)
    finally:
        ftp.close()


def greeting(sock):
    try:
        return sock.recv(4096)
    except OSError:
        return b""


def connect(port, source):
    return socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD, source_address=(source, 0))


def read_all(sock):
    got = b""
    while True:
        chunk = greeting(sock)
        if not chunk:
            return got
        got += chunk


def open_files_limit(pid):
    with open("/proc/%d/limits" % pid) as limits:
        for line in limits:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return -1


def keepalive_timers(port):
    """Timers of the established sockets whose local port is port: (kind, seconds left)."""
    timers = []
    ticks = os.sysconf("SC_CLK_TCK")
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for row in f:
                fields = row.split()
                local_port = int(fields[1].split(":")[1], 16)
                if local_port == port and fields[3] == "01":
                    kind, when = fields[5].split(":")
                    timers.append((int(kind, 16), int(when, 16) / ticks))
    return timers


TOO_MANY = b"421 Too many connections, try again later.\r\n"
STOPPING = b"421 Server stopping, closing the connection.\r\n"
REFUSED = b"530 "


def main():
    karbex = os.path.abspath(sys.argv[1])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    work = tempfile.mkdtemp(prefix="karbex-limits-")
    server = None
    try:
        hashed = subprocess.run([karbex, "passwd"], input=PASSWORD + "\n", capture_output=True, text=True)
        config = os.path.join(work, "Corvix.Ini")
        with open(config, "w") as f:
            f.write("[VIRTUAL_PATH_1]\nPaths=%s/\n[REMOTE]\nUser = ops\n%s" % (work, hashed.stdout))
        os.chmod(config, 0o600)

        # 1,500 connections under a 300 MiB address space: not all get a thread, and those
        # that do not are closed; once all have left, the right password logs in again.
        # AddressSanitizer reserves terabytes of shadow memory at start, so under it no
        # address-space limit can be set: the burst runs without one there.
        address_space = None if os.environ.get("KARBEX_SANITIZER") == "address" else 300 * 1024 * 1024
        if address_space is None:
            print("burst without an address-space limit (AddressSanitizer)")
        server, port = start(karbex, config, address_space=address_space)
        check(login(port) == "230 User ops logged in.", "login before the burst")
        idle_threads = threads(server.pid)
        held = [socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD) for _ in range(1500)]
        greeted = sum(greeting(s).startswith(b"220 ") for s in held)
        check(greeted > 0, "no connection of the burst was greeted")
        for s in held:
            s.close()
        for _ in range(int(HANG_GUARD / 0.05)):  # until the connection threads have ended
            if threads(server.pid) <= idle_threads:
                break
            time.sleep(0.05)
        check(server.poll() is None, "serve ended in the burst")
        for attempt in range(3):
            reply = login(port)
            check(reply == "230 User ops logged in.", "login %d after the burst: %r" % (attempt, reply))
        server.terminate()
        check(server.wait(timeout=HANG_GUARD) == 0, "serve exit %r" % server.returncode)
        server = None

        # --max-connections: one more gets a 421 line and is closed; the others go on.
        server, port = start(karbex, config, "--max-connections", "3")
        held = [socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD) for _ in range(3)]
        for s in held:
            check(greeting(s).startswith(b"220 "), "a connection within the cap was not greeted")
        extra = socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD)
        got = b""
        while True:
            chunk = greeting(extra)
            if not chunk:
                break
            got += chunk
        check(got == b"421 Too many connections, try again later.\r\n", got)
        held[0].sendall(b"USER ops\r\nPASS " + PASSWORD.encode() + b"\r\nXMKD COUNT\r\n")
        reply = b""
        while reply.count(b"\r\n") < 3:
            chunk = greeting(held[0])
            check(chunk, "connection within the cap closed: %r" % reply)
            reply += chunk
        check(reply.endswith(b"257 3\r\n"), reply)
        for s in held:
            s.close()
        server.terminate()
        check(server.wait(timeout=HANG_GUARD) == 0, "serve exit %r" % server.returncode)
        server = None

        hold_attack(karbex, config)
        server = None
        parallel_guesses_and_stop(karbex, config)
        open_file_limit(karbex, config)
        print("serve limits e2e: ok")
    finally:
        if server is not None:
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


def hold_attack(karbex, config):
    # One address may hold 8 before login by default: the 9th is closed with the line.
    server, port = start(karbex, config)
    try:
        held = [connect(port, "127.0.0.2") for _ in range(8)]
        for s in held:
            check(greeting(s).startswith(b"220 "), "one of the eight was not greeted")
        check(read_all(connect(port, "127.0.0.2")) == TOO_MANY, "a ninth from one address")
        # The server's sockets are probed when idle: keepalive timers, a minute ahead.
        timers = keepalive_timers(port)
        check(len(timers) >= 8 and all(kind == 2 and 0 < left <= 60 for kind, left in timers),
              "keepalive timers %r" % timers)
        for s in held:
            s.close()
    finally:
        server.terminate()
        server.wait(timeout=HANG_GUARD)

    # One address holds every place before login: the operator elsewhere still logs in at
    # once, and the holder's oldest connection makes room, with the line.
    server, port = start(karbex, config, "--max-connections", "300", "--max-connections-per-address", "300")
    try:
        held = [connect(port, "127.0.0.2") for _ in range(300)]
        for s in held:
            check(greeting(s).startswith(b"220 "), "one of the 300 was not greeted")
        started = time.monotonic()
        reply = login(port)
        took = time.monotonic() - started
        check(reply == "230 User ops logged in.", "operator while one address holds all: %r" % reply)
        check(read_all(held[0]) == TOO_MANY, "the oldest of the holder did not make room")
        print("hold attack: operator logged in after %.2f s" % took)
        for s in held:
            s.close()
    finally:
        server.terminate()
        server.wait(timeout=HANG_GUARD)


def parallel_guesses_and_stop(karbex, config):
    server, port = start(karbex, config, "--max-connections-per-address", "0")
    try:
        # 300 wrong passwords at once from one address, the right one last: counted when
        # admitted, so only a few are checked, the rest (the right one too) refused at once.
        guessers = []
        for i in range(301):
            s = connect(port, "127.0.0.3")
            s.sendall(b"USER ops\r\nPASS %s\r\n" % (PASSWORD.encode() if i == 300 else b"wrong%d" % i))
            guessers.append(s)
        answered = 0
        waiting = []
        for s in guessers:
            s.settimeout(1)
            got = b""
            try:
                while got.count(b"\r\n") < 3:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
            except socket.timeout:
                pass
            if REFUSED in got:
                answered += 1
            else:
                waiting.append(s)
            if s is guessers[-1]:
                check(REFUSED in got, "the right password sent with 300 wrong ones: %r" % got)
        check(answered >= 250, "only %d of 301 guesses answered at once" % answered)
        check(0 < len(waiting) < 10, "%d guesses wait for a check" % len(waiting))
        # The operator from elsewhere waits at most for the checks in flight.
        started = time.monotonic()
        reply = login(port)
        check(reply == "230 User ops logged in.", "operator while guesses wait: %r" % reply)
        print("parallel guesses: %d of 301 answered at once; operator logged in after %.2f s"
              % (answered, time.monotonic() - started))

        # A stop answers the waiting logins at once and ends the server within seconds
        # (they would otherwise wait up to half a minute in the throttle).
        started = time.monotonic()
        server.terminate()
        told = 0
        for s in waiting:
            s.settimeout(HANG_GUARD)
            last = read_all(s)
            # One may have been answered between the look above and the stop.
            check(last.endswith(STOPPING) or REFUSED in last, "a waiting login got %r" % last)
            told += last.endswith(STOPPING)
        check(told > 0, "no waiting login was told of the stop")
        check(server.wait(timeout=HANG_GUARD) == 0, "serve exit %r" % server.returncode)
        took = time.monotonic() - started
        check(took < 10, "serve took %.1f s to stop" % took)
        print("stop with %d logins waiting: %.2f s" % (len(waiting), took))
    finally:
        if server.poll() is None:
            server.kill()
        server.wait()


def open_file_limit(karbex, config):
    # The soft limit is raised to the hard one.
    server, port = start(karbex, config, open_files=(256, 4096))
    try:
        check(open_files_limit(server.pid) == 4096, "soft limit not raised: %d" % open_files_limit(server.pid))
    finally:
        server.terminate()
        server.wait(timeout=HANG_GUARD)
    # A hard limit of 256: --max-connections is kept within it, said so, and every
    # connection beyond gets the line instead of nothing.
    said = []
    server, port = start(karbex, config, "--max-connections-per-address", "0", open_files=(256, 256), said=said)
    try:
        check(any("--max-connections lowered from 2000 to" in l and "open-file limit of 256" in l for l in said),
              "no word of the lowered cap: %r" % said)
        held = [connect(port, "127.0.0.4") for _ in range(240)]
        firsts = [greeting(s) for s in held]
        greeted = sum(f.startswith(b"220 ") for f in firsts)
        refused = sum(f == TOO_MANY for f in firsts)
        check(greeted + refused == len(held), "some connections got nothing: %d greeted, %d refused"
              % (greeted, refused))
        check(0 < refused, "no connection beyond the cap")
        for s in held:
            s.close()
        check(login(port) == "230 User ops logged in.", "login after the connections left")
    finally:
        server.terminate()
        server.wait(timeout=HANG_GUARD)


if __name__ == "__main__":
    main()
