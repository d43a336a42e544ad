"""What the end-to-end tests share: how a program under test is started, and a site of
numbered documents to import.

A program is named by its path on the test's command line and run through the emulator
that KARBEX_EMULATOR names, when set ("/usr/lib/wine/wine64" for the cross-built Windows
programs), so that one test drives the native and the Windows program alike.
"""
import os
import shlex
import signal
import subprocess

EMULATOR = shlex.split(os.environ.get("KARBEX_EMULATOR", ""))

# The stop request a test sends a server: SIGTERM natively. Under Wine a console program
# hears SIGINT as its Ctrl-C event, while SIGTERM ends the Wine process outright.
STOP = signal.SIGINT if EMULATOR else signal.SIGTERM


def command(program, *args):
    """The argument list that runs program with args."""
    return EMULATOR + [program, *args]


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
        out = subprocess.run(command(karbex, "cat", os.path.join(site, data_file(n)), str(n)), capture_output=True)
        check(out.returncode == 0, "karbex cat %d: %s" % (n, out.stderr.decode()))
        check(out.stdout == body, "stored bytes of %d differ" % n)
