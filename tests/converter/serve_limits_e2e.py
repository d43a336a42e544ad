"""`karbex serve` at its limits: a burst of connections under an address-space limit, after
which the right password must still log in (the check needs 64 MiB in one piece), and the
connection cap of --max-connections, beyond which a client gets one 421 line.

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


def start(karbex, config, *flags, address_space=None):
    def limit():
        if address_space:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    server = subprocess.Popen([karbex, "serve", "--port", "0", "--config", config, *flags],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=limit)
    while True:
        line = server.stderr.readline().decode()
        check(line, "serve ended before listening")
        if "listening on port " in line:
            return server, int(line.split("listening on port ")[1].split()[0])


def threads(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def login(port, password=PASSWORD):
    ftp = ftplib.FTP(encoding="latin-1")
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
        server, port = start(karbex, config, address_space=300 * 1024 * 1024)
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
        print("serve limits e2e: ok")
    finally:
        if server is not None:
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
