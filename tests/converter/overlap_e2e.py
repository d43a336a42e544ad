"""Many programs, one site: two and three `karbex import` processes at once, `karbex import`
beside `karbex serve` runs, `karbex store` beside an import, and kill -9 at random moments.
After each trial every document is stored whole or still loose with its exact bytes (never
lost), and after one clean run every document is stored and every data file checks clean.
Seeded and bounded; prints the trials, documents and losses.

Usage: overlap_e2e.py KARBEX [DOCS]   (documents per trial, default 600, 200 under a sanitizer)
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
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import SANITIZER, read_stored  # noqa: E402

PASSWORD = "overlap pass"
PRINTABLE = bytes(33 + b % 94 for b in range(256))  # no zero byte, so trailing zeros are never the document's


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def data_file(number):
    if number < 20000000:
        return "OTHER", "NORM_%d.DAT" % ((number - 10000001) // 20000 + 1), (number - 10000001) // 20000 * 20000 + 10000001
    return "ltd", "FIRM_%d.DAT" % ((number - 20000001) // 20000 + 1), (number - 20000001) // 20000 * 20000 + 20000001


class Site:
    def __init__(self, karbex, work, rng, name):
        self.karbex = karbex
        self.root = os.path.join(work, name) + "/"
        self.rng = rng
        self.expected = {}  # number -> the bytes that must end up stored
        self.config = os.path.join(work, name + ".ini")
        with open(self.config, "w") as f:
            f.write("[VIRTUAL_PATH_1]\nPaths=%s\n" % self.root)
        for folder in ("OTHER", "ltd"):
            os.makedirs(os.path.join(self.root, folder), exist_ok=True)

    def loose_path(self, number):
        return os.path.join(self.root, data_file(number)[0], "%d.htm" % number)

    def add(self, count, replace=0):
        numbers = set()
        while len(numbers) < count:
            if replace and self.expected and len(numbers) < replace:
                numbers.add(self.rng.choice(sorted(self.expected)))
            elif self.rng.random() < 0.5:
                numbers.add(self.rng.randrange(10000001, 10080001))
            else:
                numbers.add(self.rng.randrange(20000001, 20100001))
        for n in numbers:
            body = ("<html>%d " % n).encode() + self.rng.randbytes(self.rng.randrange(1000, 24000)).translate(PRINTABLE)
            with open(self.loose_path(n), "wb") as f:
                f.write(body)
            self.expected[n] = body
        return len(numbers)

    def lost(self, clean):
        """Documents neither loose with their bytes nor stored with them. clean: none may be loose."""
        lost = []
        for n, body in self.expected.items():
            loose = None
            if os.path.exists(self.loose_path(n)):
                with open(self.loose_path(n), "rb") as f:
                    loose = f.read()
            stored = read_stored(self.root, n)
            if clean:
                check(loose is None, "%d still loose after a clean run" % n)
            if not (loose == body or stored == body):
                lost.append(n)
        return lost

    def data_files(self):
        for folder in ("OTHER", "ltd"):
            for name in sorted(os.listdir(os.path.join(self.root, folder))):
                if name.endswith(".DAT"):
                    yield os.path.join(self.root, folder, name)

    def check_sound(self, after_kill=False):
        """Every data file checks clean. After a kill, a data file the clean run stored
        nothing into may still show what a cut-short store leaves and the next store into it
        reclaims: blocks in use in no chain, a file longer than its header says. Nothing else."""
        for path in self.data_files():
            out = subprocess.run([self.karbex, "check", path], capture_output=True, text=True)
            if out.returncode == 1 and after_kill:
                def leftover(line):
                    if line.startswith("bitmap: blocks marked in use but in no document's chain: "):
                        return True
                    words = line.split()
                    return (line.startswith("length: the file is ") and len(words) >= 10
                            and int(words[4]) > int(words[9]))
                if all(leftover(line) for line in out.stdout.splitlines()):
                    continue
            check(out.returncode == 0, "karbex check %s: %s%s" % (path, out.stdout, out.stderr))

    def import_proc(self):
        return subprocess.Popen([self.karbex, "import", "--config", self.config],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def clean_run(self, after_kill=False):
        out = subprocess.run([self.karbex, "import", "--config", self.config], capture_output=True, timeout=300)
        check(out.returncode == 0, "clean run exit %d: %s" % (out.returncode, out.stdout.decode()[-2000:]))
        check(self.lost(clean=True) == [], "lost after a clean run")
        self.check_sound(after_kill)


def finish(procs):
    for p in procs:
        out, err = p.communicate(timeout=300)
        # No document may fail because another program works on the same site.
        check(p.returncode == 0, "import exit %d: %s %s" % (p.returncode, out.decode()[-3000:], err.decode()[-500:]))


def main():
    karbex = os.path.abspath(sys.argv[1])
    # Under a sanitizer every program start costs near half a second: fewer documents there.
    docs = int(sys.argv[2]) if len(sys.argv) > 2 else (200 if SANITIZER else 600)
    work = tempfile.mkdtemp(prefix="karbex-overlap-")
    rng = random.Random(20261216)
    tally = {"trials": 0, "documents": 0, "lost": 0}
    try:
        # Two and three imports at once, over fresh and replaced documents.
        for processes, trials in ((2, 3), (3, 2)):
            site = Site(karbex, work, rng, "p%d" % processes)
            for trial in range(trials):
                tally["documents"] += site.add(docs, replace=docs // 10 if trial else 0)
                procs = [site.import_proc() for _ in range(processes)]
                finish(procs)
                lost = site.lost(clean=False)
                tally["lost"] += len(lost)
                check(lost == [], "%d imports: lost %r" % (processes, lost[:10]))
                site.clean_run()
                tally["trials"] += 1

        # karbex import beside karbex serve runs started by two clients.
        site = Site(karbex, work, rng, "serve")
        hashed = subprocess.run([karbex, "passwd"], input=PASSWORD + "\n", capture_output=True, text=True)
        check(hashed.returncode == 0, hashed.stderr)
        with open(site.config, "a") as f:
            f.write("[REMOTE]\nUser=ops\n" + hashed.stdout)
        server = subprocess.Popen([karbex, "serve", "--port", "0", "--config", site.config],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            ready = server.stderr.readline().decode()
            check("listening on port " in ready, "serve did not start: " + ready)
            port = int(ready.split("listening on port ")[1].split()[0])
            for trial in range(2):
                tally["documents"] += site.add(docs, replace=docs // 10 if trial else 0)
                replies = []

                def remote():
                    ftp = ftplib.FTP()
                    ftp.encoding = "latin-1"
                    ftp.connect("127.0.0.1", port, timeout=120)
                    ftp.login("ops", PASSWORD)
                    replies.append(ftp.sendcmd("XMKD IMPORT"))
                    ftp.quit()

                clients = [threading.Thread(target=remote) for _ in range(2)]
                for c in clients:
                    c.start()
                finish([site.import_proc()])
                for c in clients:
                    c.join()
                check(len(replies) == 2 and all(r.startswith("257 ") for r in replies), replies)
                lost = site.lost(clean=False)
                tally["lost"] += len(lost)
                check(lost == [], "import beside serve: lost %r" % lost[:10])
                site.clean_run()
                tally["trials"] += 1
        finally:
            server.send_signal(signal.SIGTERM)
            server.communicate(timeout=60)

        # karbex store into the data files an import is filling: it waits its turn.
        site = Site(karbex, work, rng, "store")
        tally["documents"] += site.add(docs)
        extra = {}
        for n in range(10000001, 10000041):
            body = ("extra %d " % n).encode() * 50
            path = os.path.join(work, "extra-%d.htm" % n)
            with open(path, "wb") as f:
                f.write(body)
            extra[n] = path
            site.expected.pop(n, None)
            if os.path.exists(site.loose_path(n)):
                os.remove(site.loose_path(n))
        importer = site.import_proc()
        for n, path in extra.items():
            out = subprocess.run([karbex, "store", os.path.join(site.root, "OTHER", "NORM_1.DAT"), str(n), path],
                                 capture_output=True, timeout=120)
            check(out.returncode == 0, "store beside an import: %s" % out.stderr.decode())
        finish([importer])
        for n, path in extra.items():
            with open(path, "rb") as f:
                check(read_stored(site.root, n) == f.read(), "store beside an import: %d" % n)
        site.clean_run()
        tally["trials"] += 1

        # kill -9 at random moments, of one import or of one of two.
        site = Site(karbex, work, rng, "kill")
        for trial in range(10):
            tally["documents"] += site.add(docs // 2, replace=docs // 20 if trial else 0)
            procs = [site.import_proc() for _ in range(1 + trial % 2)]
            time.sleep(rng.uniform(0.0, 0.4))
            procs[0].send_signal(signal.SIGKILL)
            procs[0].communicate()
            finish(procs[1:])
            lost = site.lost(clean=False)
            tally["lost"] += len(lost)
            check(lost == [], "kill -9: lost %r" % lost[:10])
            site.clean_run(after_kill=True)
            tally["trials"] += 1
        print("overlap e2e: %(trials)d trials, %(documents)d documents, %(lost)d lost" % tally)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
