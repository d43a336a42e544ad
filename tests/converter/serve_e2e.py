"""`karbex serve` driven by Python's ftplib: login, XMKD IMPORT, the GBK reply, two clients
at once, the stored bytes read back with `karbex cat`, a port in use, --bind, the login
time-out, failed logins in the log, the warning for a Corvix.Ini others may write, a
re-read of Corvix.Ini on SIGHUP, and a clean stop on SIGTERM.

Usage: serve_e2e.py KARBEX
"""
import ftplib
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import EMULATOR, STOP, check, check_stored, command, make_docs  # noqa: E402

RESULT = "转档成功！".encode("gbk")
PLAIN_START = "开始转换普通文本..."
PASSWORD = " two words "  # blanks belong to the password


HANG_GUARD = 60  # seconds; only so that a missing line fails instead of stalling the run


class Lines:
    """Collects a pipe's lines on a thread, so that a test can wait for one."""

    def __init__(self, pipe):
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.thread.start()

    def _read(self, pipe):
        for raw in pipe:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, text):
        with self.cond:
            found = self.cond.wait_for(lambda: any(text in l for l in self.lines), timeout=HANG_GUARD)
        check(found, "no line with %r in %r" % (text, self.lines[-5:]))
        return [l for l in self.lines if text in l][-1]

    def count(self, text):
        with self.cond:
            return sum(text in l for l in self.lines)


def login(port, user="ops", password=PASSWORD):
    ftp = ftplib.FTP()
    ftp.encoding = "latin-1"  # keep the GBK bytes as they came
    ftp.connect("127.0.0.1", port, timeout=60)
    ftp.login(user, password)
    return ftp


def xmkd(port, results, i):
    try:
        ftp = login(port)
        results[i] = ftp.sendcmd("XMKD IMPORT").encode("latin-1")
        ftp.quit()
    except Exception as e:  # noqa: BLE001 - reported through the result
        results[i] = repr(e).encode()


def main():
    karbex = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="karbex-serve-")
    rng = random.Random(7)
    server = None
    try:
        site = os.path.join(work, "site") + "/"
        hashed = subprocess.run(command(karbex, "passwd"), input=PASSWORD + "\n", capture_output=True, text=True)
        check(hashed.returncode == 0 and hashed.stdout.startswith("PasswordHash = $argon2id$"), hashed.stdout)
        config = os.path.join(work, "Corvix.Ini")
        with open(config, "w") as f:
            f.write("[VIRTUAL_PATH_1]\nPaths=%s\n[REMOTE]\nUser = ops\n%s" % (site, hashed.stdout))

        # Writable by the group: a warning naming the file, and the server still starts.
        os.chmod(config, 0o664)
        server = subprocess.Popen(command(karbex, "serve", "--port", "0", "--bind", "127.0.0.1", "--config", config),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        errors = Lines(server.stderr)
        ready = errors.wait_for("listening on port ")
        port = int(ready.split("listening on port ")[1].split()[0])
        check(errors.count("warning: %s is writable by group or others" % config) == 1, errors.lines)
        out = Lines(server.stdout)
        os.chmod(config, 0o600)

        # --bind: the server answers on that address only.
        try:
            socket.create_connection(("127.0.0.2", port), timeout=HANG_GUARD).close()
            check(False, "answered on 127.0.0.2 while bound to 127.0.0.1")
        except ConnectionRefusedError:
            pass

        # An address and port in use: one line naming both and the reason, exit 1; no
        # warning for a file only its owner may write.
        clash = subprocess.run(command(karbex, "serve", "--port", str(port), "--bind", "127.0.0.1", "--config", config),
                               capture_output=True, text=True, timeout=60)
        check(clash.returncode == 1, "second serve exit %d" % clash.returncode)
        check(clash.stderr.endswith("karbex serve: cannot listen on 127.0.0.1:%d: Could not bind socket. "
                                    "Address and port are already in use.\n" % port), clash.stderr)
        check("warning" not in clash.stderr, clash.stderr)

        try:
            login(port, password="wrong")
            check(False, "a wrong password logged in")
        except ftplib.error_perm:
            pass
        failed = out.wait_for("Remote login failed")
        check(failed.endswith('] Remote login failed: user "ops" from 127.0.0.1'), failed)

        first = make_docs(site, [10000001, 10020000, 10020001, 20000001, 20380001] +
                          rng.sample(range(10000001, 10080001), 40), rng)
        ftp = login(port)
        reply = ftp.sendcmd("XMKD IMPORT").encode("latin-1")
        check(reply == b"257 " + RESULT, "reply %r" % reply)
        ftp.quit()
        check_stored(karbex, site, first)

        second = make_docs(site, rng.sample(range(20000001, 20400001), 60), rng)
        results = [None, None]
        clients = [threading.Thread(target=xmkd, args=(port, results, i)) for i in range(2)]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        for r in results:
            check(r == b"257 " + RESULT, "concurrent reply %r" % r)
        check_stored(karbex, site, second)

        # The client side: karbex trigger, with the password from the environment.
        env = dict(os.environ, KARBEX_PASSWORD=PASSWORD)
        third = make_docs(site, [10040001], rng)
        trig = subprocess.run(command(karbex, "trigger", "--port", str(port), "--user", "ops"), env=env,
                              capture_output=True, timeout=120)
        check(trig.returncode == 0, "trigger exit %d: %r" % (trig.returncode, trig.stderr))
        check(trig.stdout.decode("utf-8") == "257 转档成功！\n", "trigger printed %r" % trig.stdout)
        check_stored(karbex, site, third)
        env["KARBEX_PASSWORD"] = "wrong"
        trig = subprocess.run(command(karbex, "trigger", "--port", str(port), "--user", "ops"), env=env,
                              capture_output=True, timeout=120)
        check(trig.returncode == 1, "trigger with a wrong password: exit %d" % trig.returncode)
        check(trig.stdout.decode("utf-8").startswith('530 "ops" '), "refusal %r" % trig.stdout)
        # --timeout bounds the whole exchange: a server that never says a word costs no more.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(1)
            trig = subprocess.run(command(karbex, "trigger", "--port", str(silent.getsockname()[1]), "--user", "ops",
                                          "--timeout", "1"), env=env, capture_output=True, text=True, timeout=60)
        check(trig.returncode == 1 and trig.stderr.startswith("karbex trigger: no answer from 127.0.0.1 within 1 "
                                                              "seconds (--timeout)"), "silent server: %d %r"
              % (trig.returncode, trig.stderr))

        # SIGHUP: Corvix.Ini is read again; the new account and roots hold from then on.
        # Under Wine the reload request is Ctrl-Break, which no signal from here reaches.
        reloads = not EMULATOR
        if reloads:
            site2 = os.path.join(work, "site2") + "/"
            hashed2 = subprocess.run(command(karbex, "passwd"), input="new one\n", capture_output=True, text=True)
            with open(config, "w") as f:
                f.write("[VIRTUAL_PATH_1]\nPaths=%s\n[REMOTE]\nUser = ops2\n%s" % (site2, hashed2.stdout))
            server.send_signal(signal.SIGHUP)
            reread = out.wait_for("Configuration re-read")
            check(reread.endswith('] Configuration re-read from %s: 1 root(s), remote account of user "ops2"' % config),
                  reread)
            check(server.poll() is None, "serve ended on SIGHUP")
            try:
                login(port)
                check(False, "the old account still logs in")
            except ftplib.error_perm:
                pass
            fourth = make_docs(site2, [10060001], rng)
            ftp = login(port, "ops2", "new one")
            check(ftp.sendcmd("XMKD IMPORT").encode("latin-1") == b"257 " + RESULT, "run after the re-read")
            ftp.quit()
            check_stored(karbex, site2, fourth)

        server.send_signal(STOP)
        server.wait(timeout=60)
        out.thread.join(timeout=HANG_GUARD)
        check(server.returncode == 0, "serve exit %d on its stop request" % server.returncode)
        lines = out.lines
        check(len(lines) > 0 and all(l.startswith("[") and "] " in l for l in lines), "log lines %r" % lines[:3])
        runs, plain = (5, 3) if reloads else (4, 2)
        check(sum(l.endswith("] 转档成功！") for l in lines) == runs, "%d closing lines expected" % runs)
        check(sum(l.endswith("] " + PLAIN_START) for l in lines) == plain, "%d plain-text start lines expected" % plain)
        check(not any("wrong" in l or PASSWORD in l for l in lines), "a password in the log")
        # Every accepted login is logged with its address, and every run names its client.
        check(any(l.endswith('] Remote login: user "ops" from 127.0.0.1') for l in lines), "no accepted login logged")
        check(sum(l.endswith('] Import run started by user "ops" from 127.0.0.1') for l in lines) == 4,
              "each run names its client")
        # ... and tells its counts right before its closing line.
        check(all(lines[i + 1].endswith("] 转档成功！") for i, l in enumerate(lines) if "] Import run: stored " in l)
              and sum("] Import run: stored " in l for l in lines) == runs, "one counts line before each closing line")
        with open(config, "w") as f:  # back to the first site and account
            f.write("[VIRTUAL_PATH_1]\nPaths=%s\n[REMOTE]\nUser = ops\n%s" % (site, hashed.stdout))
        server = None

        # A client that does not log in within --login-timeout is told so and closed.
        server = subprocess.Popen(command(karbex, "serve", "--port", "0", "--login-timeout", "1", "--config", config),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        ready = Lines(server.stderr).wait_for("listening on port ")
        port = int(ready.split("listening on port ")[1].split()[0])
        idle = socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD)
        got = b""
        while True:
            chunk = idle.recv(4096)
            if not chunk:
                break
            got += chunk
        idle.close()
        check(got.startswith(b"220 ") and got.endswith(b"\r\n421 Login time-out, closing the connection.\r\n"), got)
        server.send_signal(STOP)
        check(server.wait(timeout=60) == 0, "serve exit %r" % server.returncode)
        server = None

        print("serve e2e: ok")
    finally:
        if server is not None:
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
