"""What the karbex http end-to-end tests share: a site built with `karbex store` and loose
files, its Corvix.Ini, and a running `karbex http --port 0` whose first line names its port."""
import os
import re
import shutil
import subprocess
import tempfile
import time

from e2e_support import STOP, check, command


class Site:
    def __init__(self, karbex):
        self.karbex = karbex
        self.dir = tempfile.mkdtemp(prefix="karbex-http-")
        self.roots = []
        self.ini = os.path.join(self.dir, "Corvix.Ini")

    def root(self, name):
        root = os.path.join(self.dir, name) + "/"
        for folder in ("OTHER", "ltd"):
            os.makedirs(root + folder, exist_ok=True)
        self.roots.append(root)
        with open(self.ini, "w") as f:
            f.write("[VIRTUAL_PATH_1]\nPaths=%s\n" % ",".join(self.roots))
        return root

    def store(self, root, number, body):
        source = os.path.join(self.dir, "source.htm")
        with open(source, "wb") as f:
            f.write(body)
        folder, datafile = ("OTHER", "NORM_%d.DAT") if number < 20000000 else ("ltd", "FIRM_%d.DAT")
        first = 10000001 if number < 20000000 else 20000001
        path = os.path.join(root, folder, datafile % ((number - first) // 20000 + 1))
        subprocess.run(command(self.karbex, "store", path, str(number), source), check=True,
                       stdout=subprocess.DEVNULL)
        return path

    def loose(self, root, number, body):
        folder = "OTHER" if number < 20000000 else "ltd"
        with open(os.path.join(root, folder, "%d.htm" % number), "wb") as f:
            f.write(body)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Server:
    """karbex http on a port the system picks; stop() checks that it ends at once with 0."""

    def __init__(self, karbex, ini, *args):
        self.proc = subprocess.Popen(command(karbex, "http", "--port", "0", "--config", ini, *args),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.line = self.proc.stdout.readline().decode()
        m = re.match(r"listening on http://127\.0\.0\.1:(\d+)/; configuration (.*) \((\d+) roots\)$",
                     self.line.strip())
        if not m:
            self.proc.kill()
            raise AssertionError("first line: %r, stderr: %r" % (self.line, self.proc.stderr.read()))
        self.port = int(m.group(1))
        self.roots = int(m.group(3))

    def stop(self):
        started = time.monotonic()
        self.proc.send_signal(STOP)
        try:
            code = self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("karbex http did not end on its stop signal")
        check(time.monotonic() - started < 2.0, "karbex http took %.1f s to stop" % (time.monotonic() - started))
        check(code == 0, "karbex http exit %d on its stop signal" % code)
