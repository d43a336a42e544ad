"""`karbex serve` driven by Python's ftplib: login, XMKD IMPORT, the GBK reply, two clients
at once, the stored bytes read back with `karbex cat`, a port in use, and a clean stop on
SIGTERM.

Usage: serve_e2e.py KARBEX
"""
import ftplib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

RESULT = "转档成功！".encode("gbk")
PLAIN_START = "开始转换普通文本..."
PASSWORD = " two words "  # blanks belong to the password


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def data_file(number):
    if number <= 10080000:
        return "OTHER/NORM_%d.DAT" % ((number - 10000001) // 20000 + 1)
    return "ltd/FIRM_%d.DAT" % ((number - 20000001) // 20000 + 1)


def make_docs(site, numbers, rng):
    sources = {}
    for n in numbers:
        folder = "OTHER" if n < 20000000 else "ltd"
        body = ("<html>%d " % n).encode() + bytes(rng.randrange(32, 127) for _ in range(rng.randrange(1, 9000)))
        os.makedirs(os.path.join(site, folder), exist_ok=True)
        with open(os.path.join(site, folder, "%d.htm" % n), "wb") as f:
            f.write(body)
        sources[n] = body
    return sources


def check_stored(karbex, site, sources):
    for n, body in sources.items():
        check(not os.path.exists(os.path.join(site, data_file(n).split("/")[0], "%d.htm" % n)), "%d still loose" % n)
        out = subprocess.run([karbex, "cat", os.path.join(site, data_file(n)), str(n)], capture_output=True)
        check(out.returncode == 0, "karbex cat %d: %s" % (n, out.stderr.decode()))
        check(out.stdout == body, "stored bytes of %d differ" % n)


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
        hashed = subprocess.run([karbex, "passwd"], input=PASSWORD + "\n", capture_output=True, text=True)
        check(hashed.returncode == 0 and hashed.stdout.startswith("PasswordHash = $argon2id$"), hashed.stdout)
        config = os.path.join(work, "Corvix.Ini")
        with open(config, "w") as f:
            f.write("[VIRTUAL_PATH_1]\nPaths=%s\n[REMOTE]\nUser = ops\n%s" % (site, hashed.stdout))

        server = subprocess.Popen([karbex, "serve", "--port", "0", "--config", config],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = server.stderr.readline().decode()
        check("listening on port " in ready, "serve did not start: " + ready)
        port = int(ready.split("listening on port ")[1].split()[0])

        # A port in use: the bind message on stderr, exit 1.
        clash = subprocess.run([karbex, "serve", "--port", str(port), "--config", config],
                               capture_output=True, text=True, timeout=60)
        check(clash.returncode == 1, "second serve exit %d" % clash.returncode)
        check("Could not bind socket. Address and port are already in use." in clash.stderr, clash.stderr)

        try:
            login(port, password="wrong")
            check(False, "a wrong password logged in")
        except ftplib.error_perm:
            pass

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
        trig = subprocess.run([karbex, "trigger", "--port", str(port), "--user", "ops"], env=env,
                              capture_output=True, timeout=120)
        check(trig.returncode == 0, "trigger exit %d: %r" % (trig.returncode, trig.stderr))
        check(trig.stdout.decode("utf-8") == "257 转档成功！\n", "trigger printed %r" % trig.stdout)
        check_stored(karbex, site, third)
        env["KARBEX_PASSWORD"] = "wrong"
        trig = subprocess.run([karbex, "trigger", "--port", str(port), "--user", "ops"], env=env,
                              capture_output=True, timeout=120)
        check(trig.returncode == 1, "trigger with a wrong password: exit %d" % trig.returncode)
        check(trig.stdout.decode("utf-8").startswith('530 "ops" '), "refusal %r" % trig.stdout)

        server.send_signal(signal.SIGTERM)
        out, _ = server.communicate(timeout=60)
        check(server.returncode == 0, "serve exit %d on SIGTERM" % server.returncode)
        lines = out.decode("utf-8").splitlines()
        check(len(lines) > 0 and all(l.startswith("[") and "] " in l for l in lines), "log lines %r" % lines[:3])
        check(sum(l.endswith("] 转档成功！") for l in lines) == 4, "four closing lines expected")
        check(sum(l.endswith("] " + PLAIN_START) for l in lines) == 2, "two plain-text start lines expected")
        server = None

        # karbex import: the same log lines on stdout, no progress bar off a terminal, exit 1
        # when a document failed and 0 when none did.
        make_docs(site, [10000005], rng)
        other = os.path.join(site, "OTHER")
        # A bad name costs only itself, wherever the search yields it.
        bad = "1000000x.htm"
        with open(os.path.join(other, bad), "wb") as f:
            f.write(b"x")
        run = subprocess.run([karbex, "import", "--config", config], capture_output=True, timeout=120)
        texts = [l.split("] ", 1)[1] for l in run.stdout.decode("utf-8").splitlines()]
        check(texts == [PLAIN_START, "'%s' is not a valid integer value" % bad[:8], "转档成功！"], texts)
        check(run.returncode == 1, "import with a failure: exit %d" % run.returncode)
        check(run.stderr == b"", "stderr off a terminal: %r" % run.stderr)
        check(not os.path.exists(os.path.join(other, "10000005.htm")), "10000005.htm was not imported")
        check(os.path.exists(os.path.join(other, bad)), "the bad name went")
        os.remove(os.path.join(other, bad))
        run = subprocess.run([karbex, "import", "--config", config], capture_output=True, timeout=120)
        check(run.returncode == 0, "import with nothing failing: exit %d" % run.returncode)
        check([l.split("] ", 1)[1] for l in run.stdout.decode("utf-8").splitlines()] == ["转档成功！"], run.stdout)
        print("serve e2e: ok")
    finally:
        if server is not None:
            server.kill()
            server.communicate()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
