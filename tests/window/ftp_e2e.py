#!/usr/bin/env python3
"""karbexconv's remote trigger driven by Python's ftplib, a client no one here wrote.

A client logs in on port 3077 and asks for an import of a fixture site; the data files
are then read back with `karbex cat` and compared with the sources. Two clients that
ask at the same moment each get their own run and the GBK reply.

usage: ftp_e2e.py KARBEXCONV KARBEX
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
from e2e_support import read_through_program, stored_copy  # noqa: E402

PORT = 3077
USER = "importer"
PASSWORD = "open sesame 7"
REPLY = b"257 " + "转档成功！".encode("gbk")


def runtime_dir(work):
    """A private runtime folder: the program's one-per-user lock lives there, away from a
    converter the user may have running."""
    path = os.path.join(work, "runtime")
    os.makedirs(path, mode=0o700, exist_ok=True)
    return path


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, probe, limit=30.0):
    """Polls probe() until it returns something true; the limit only guards a hang."""
    end = time.monotonic() + limit
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("gave up waiting for: " + what)
        time.sleep(0.1)


def port_open():
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=1) as s:
            return s.recv(4).startswith(b"220")
    except OSError:
        return False


def document(rng, number):
    # GBK text and arbitrary bytes, never ending in a zero byte; sizes across blocks.
    size = rng.choice([1, 100, 4093, 4094, 4095, 9000, 20000])
    body = ("文档 %d " % number).encode("gbk") + bytes(rng.randrange(1, 256) for _ in range(size))
    return body


def write_site(rng, site, numbers):
    sources = {}
    for number in numbers:
        folder = "OTHER" if str(number).startswith("1") else "ltd"
        path = os.path.join(site, folder, "%d.htm" % number)
        data = document(rng, number)
        with open(path, "wb") as f:
            f.write(data)
        sources[number] = (path, data)
    return sources


def connect():
    ftp = ftplib.FTP()
    ftp.encoding = "latin-1"  # replies carry GBK bytes: keep them as they came
    ftp.connect("127.0.0.1", PORT, timeout=60)
    return ftp


def trigger(command="XMKD IMPORT"):
    ftp = connect()
    ftp.login(USER, PASSWORD)
    reply = ftp.sendcmd(command).encode("latin-1")
    ftp.quit()
    return reply


def check_stored(karbex, site, sources):
    through = read_through_program(sources)
    for number, (path, data) in sorted(sources.items()):
        check(not os.path.exists(path), "%s was not deleted after the run" % path)
        code, stored, err = stored_copy(karbex, site, number, number in through)
        check(code == 0, "karbex cat %d: %s" % (number, err))
        check(stored == data, "document %d differs from its source" % number)


def main():
    karbexconv, karbex = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="karbexconv-ftp-")
    program = None
    try:
        for d in ("bin", "etc", "site/OTHER", "site/ltd"):
            os.makedirs(os.path.join(work, d))
        exe = os.path.join(work, "bin", "karbexconv")
        shutil.copy(karbexconv, exe)
        site = os.path.join(work, "site")

        hashed = subprocess.run([karbex, "passwd"], input=PASSWORD + "\n", capture_output=True,
                                text=True)
        check(hashed.returncode == 0, "karbex passwd: " + hashed.stderr)
        line = [l for l in hashed.stdout.splitlines() if "$argon2id$" in l]
        check(line, "karbex passwd printed no hash: " + hashed.stdout)
        check(PASSWORD not in hashed.stdout, "the password is printed in the clear")
        hash_value = line[0][line[0].index("$argon2id$"):].strip()
        with open(os.path.join(work, "etc", "Corvix.Ini"), "w") as f:
            f.write("[VIRTUAL_PATH_1]\nPaths=%s/\n\n[REMOTE]\nUser=%s\nPasswordHash=%s\n"
                    % (site, USER, hash_value))

        rng = random.Random(4)
        first = write_site(rng, site, [10000001, 10000002, 10020001, 10079999,
                                       20000001, 20380001, 20400000])
        # Names the run leaves alone, with and without a message.
        bad = [os.path.join(site, "OTHER", n) for n in ("1000000a.htm", "1000000.htm")]
        for p in bad:
            with open(p, "wb") as f:
                f.write(b"x")

        check(not port_open(), "port %d is taken before the program starts" % PORT)
        program = subprocess.Popen([exe], cwd=work, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT,
                                   env=dict(os.environ, QT_QPA_PLATFORM="offscreen",
                                            XDG_RUNTIME_DIR=runtime_dir(work)))
        wait_for("the command server on port %d" % PORT, port_open)

        # A wrong password is refused and runs nothing.
        ftp = connect()
        try:
            ftp.login(USER, PASSWORD + "x")
            raise Failure("a wrong password was accepted")
        except ftplib.error_perm:
            pass
        ftp.close()
        check(all(os.path.exists(p) for p, _ in first.values()), "a refused login ran an import")

        reply = trigger()
        check(reply == REPLY, "reply %r" % reply)
        check_stored(karbex, site, first)
        check(all(os.path.exists(p) for p in bad), "a malformed name was touched")

        # Two clients at the same moment: each gets its own run and its own reply.
        second = write_site(rng, site, [10000003 + i for i in range(40)] +
                            [20000002 + i for i in range(40)] + [10000001])
        replies = [None, None]
        start = threading.Barrier(2)

        def client(i):
            start.wait()
            try:
                replies[i] = trigger("XMKD IMPORT" if i == 0 else "MKD anything 123")
            except Exception as e:  # reported below as a wrong reply
                replies[i] = repr(e).encode()

        threads = [threading.Thread(target=client, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check(replies == [REPLY, REPLY], "replies of two clients at once: %r" % replies)
        check_stored(karbex, site, second)

        # A terminate request while a remote run is under way: the program ends cleanly,
        # and every document is either still loose or stored whole.
        third = {}
        for number in range(10040001, 10043001):
            path = os.path.join(site, "OTHER", "%d.htm" % number)
            data = ("文档 %d " % number).encode("gbk") + bytes(rng.randrange(1, 256) for _ in range(2000))
            with open(path, "wb") as f:
                f.write(data)
            third[number] = (path, data)
        late = threading.Thread(target=client, args=(0,))
        start = threading.Barrier(1)
        late.start()
        wait_for("the run to get under way",
                 lambda: any(not os.path.exists(p) for p, _ in third.values()), limit=60)
        program.send_signal(signal.SIGTERM)
        try:
            code = program.wait(60)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end on a terminate request during a run")
        check(code == 0, "exit code %d after a terminate request" % code)
        late.join(60)
        check(not late.is_alive(), "the client still waits after the program ended")
        loose = 0
        through = read_through_program(third)
        for number, (path, data) in sorted(third.items()):
            if os.path.exists(path):
                loose += 1
                continue
            code, stored, _ = stored_copy(karbex, site, number, number in through)
            check(code == 0 and stored == data, "document %d is neither loose nor stored whole" % number)
        print("ok: login refused/accepted, import over ftplib, read back, two clients at once,"
              " terminated during a run with %d of %d documents left loose" % (loose, len(third)))
        return 0
    except Failure as e:
        print("FAIL:", e)
        return 1
    finally:
        if program:
            program.terminate()
            try:
                out = program.communicate(timeout=30)[0]
            except subprocess.TimeoutExpired:
                program.kill()
                out = program.communicate()[0]
            if out:
                print(out.decode(errors="replace"))
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
