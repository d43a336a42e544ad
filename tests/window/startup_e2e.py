#!/usr/bin/env python3
"""karbexconv's start before any window: --help and --version print and exit 0 without a
display; without a display (and no display-less Qt platform) it says what to run instead
and exits 1, where Qt itself would abort. And one converter per user, on Qt's display-less
platform: a second start reaches the first through its socket, says so on stdout and ends
with 0; after the first was killed (its lock and socket left behind) a new start takes
over, and a start after that reaches the new one.

usage: startup_e2e.py KARBEXCONV EXPECTED_VERSION
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def run(binary, args, drop=(), **extra):
    env = {k: v for k, v in os.environ.items() if k not in drop}
    env.update(extra)
    return subprocess.run([binary] + args, env=env, capture_output=True, timeout=60)


def main():
    binary, version = sys.argv[1], sys.argv[2]
    no_display = ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")
    failures = []

    def check(ok, what, got):
        if not ok:
            failures.append("%s: exit %d, stdout %r, stderr %r" % (what, got.returncode, got.stdout, got.stderr))

    for args in (["--version"], ["-platform", "xcb", "--version"]):
        got = run(binary, args, drop=no_display)
        check(got.returncode == 0 and got.stdout == ("karbexconv %s\n" % version).encode()
              and got.stderr == b"", "%s without a display" % args, got)
    for args in (["--help"], ["-h"]):
        got = run(binary, args, drop=no_display)
        check(got.returncode == 0 and got.stdout.startswith(b"Usage: karbexconv")
              and b"karbex serve" in got.stdout, "%s without a display" % args, got)

    message = b"karbexconv: no display: use `karbex serve` to run the converter without a desktop\n"
    cases = [
        ("no display at all", [], {}),
        ("an empty DISPLAY", [], {"DISPLAY": ""}),
        ("X11 asked for, no DISPLAY", [], {"QT_QPA_PLATFORM": "xcb"}),
        ("wayland asked for on the command line, no WAYLAND_DISPLAY", ["-platform", "wayland"], {}),
    ]
    for what, args, extra in cases:
        got = run(binary, args, drop=no_display, **extra)
        check(got.returncode == 1 and got.stderr == message and got.stdout == b"", what, got)

    one_per_user(binary, failures)

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("ok: --help, --version, the missing display, the second start and a crashed first one")
    return 1 if failures else 0


def port_taken(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return True
    return False


def one_per_user(binary, failures):
    # A taken command port makes the first start show an error box, which nobody answers
    # on the display-less platform: the converter would never get to its socket.
    if port_taken(3077):
        print("skipped the second-start cases: port 3077 is taken by another program")
        return
    work = tempfile.mkdtemp(prefix="karbexconv-startup-")
    runtime = os.path.join(work, "runtime")
    os.makedirs(runtime, mode=0o700)
    os.makedirs(os.path.join(work, "bin"))
    os.makedirs(os.path.join(work, "etc"))
    exe = os.path.join(work, "bin", "karbexconv")
    shutil.copy(binary, exe)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(work, "config"))
    sock = os.path.join(runtime, "karbexconv.socket")
    started = []

    def listening():
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect(sock)
            except OSError:
                return False
        return True

    def start():
        # Listening means answering: a socket file left by a crash refuses connections.
        p = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(p)
        end = time.monotonic() + 60
        while not listening():
            if p.poll() is not None or time.monotonic() > end:
                return None
            time.sleep(0.05)
        return p

    def second(holder, what):
        got = subprocess.run([exe], env=env, capture_output=True, timeout=60)
        text = got.stdout.decode(errors="replace")
        if got.returncode != 0 or "its window is brought to the front" not in text \
                or "(process %d)" % holder.pid not in text:
            failures.append("%s: exit %d, stdout %r, stderr %r" % (what, got.returncode, got.stdout, got.stderr))
        if holder.poll() is not None:
            failures.append("%s: the first converter ended" % what)

    try:
        first = start()
        if first is None:
            failures.append("the first start never listened on %s" % sock)
            return
        second(first, "a second start")
        # A crash leaves the lock file and the socket behind; neither keeps the next start out.
        first.send_signal(signal.SIGKILL)
        first.wait()
        if not os.path.exists(sock):
            failures.append("the killed converter left no socket behind: nothing was tried")
        again = start()
        if again is None:
            failures.append("no start after a crashed converter took over")
            return
        second(again, "a second start after a crashed first one")
        again.terminate()
        if again.wait(60) != 0:
            failures.append("the converter ended by SIGTERM with %d" % again.returncode)
    finally:
        for p in started:
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
