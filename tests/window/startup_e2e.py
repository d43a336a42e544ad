#!/usr/bin/env python3
"""karbexconv's start before any window: --help and --version print and exit 0 without a
display; without a display (and no display-less Qt platform) it says what to run instead
and exits 1, where Qt itself would abort.

usage: startup_e2e.py KARBEXCONV EXPECTED_VERSION
"""
import os
import subprocess
import sys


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

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("ok: --help, --version and the missing display")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
