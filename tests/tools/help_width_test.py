#!/usr/bin/env python3
"""karbex --help wraps at blanks to the terminal's width, and to 80 columns when its output
is no terminal: no line longer (but for one word that alone is longer), no word cut, no
word lost or added, a row's continuation under its description.

usage: help_width_test.py KARBEX
"""
import fcntl
import json
import os
import pty
import re
import struct
import subprocess
import sys
import termios

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def on_terminal(args, columns):
    """What args print on a terminal columns wide."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(args[0], args)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    out = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    os.waitpid(pid, 0)
    return out.decode().replace("\r\n", "\n")


def words(text):
    return " ".join(text.split())


def judge(text, width, what, reference):
    for line in text.splitlines():
        check(len(line) <= width or " " not in line.strip(), "%s: a line of %d > %d columns: %r" % (what, len(line), width, line))
    # The text read as words is the text unwrapped: every description whole.
    flat = words(text)
    for command in reference["commands"]:
        check(words(command["description"]) in flat, "%s: the description of %s is cut: %r" % (what, command["name"], flat))
    # A wrapped row continues in its description's column.
    for previous, line in zip(text.splitlines(), text.splitlines()[1:]):
        if re.match(r"  \w", previous) and len(previous) > 40 and line.startswith("   ") and line.strip():
            column = len(line) - len(line.lstrip())
            check(column >= 12, "%s: a row continues at column %d: %r" % (what, column, line))


def main():
    karbex = sys.argv[1]
    reference = json.loads(subprocess.run([karbex, "--dump-options"], capture_output=True, check=True).stdout)
    check(len(reference["commands"]) >= 10, "--dump-options: %r" % reference)

    piped = subprocess.run([karbex, "--help"], capture_output=True, check=True).stdout.decode()
    check(max(len(l) for l in piped.splitlines()) > 60, "karbex --help into a pipe is narrower than needed")
    judge(piped, 80, "--help into a pipe", reference)
    for columns in (60, 132):
        shown = on_terminal([karbex, "--help"], columns)
        judge(shown, columns, "--help on %d columns" % columns, reference)
        check(words(shown) == words(piped), "--help on %d columns says something else than into a pipe" % columns)
    wide = on_terminal([karbex, "--help"], 132)
    check(max(len(l) for l in wide.splitlines()) > 80, "--help on 132 columns keeps to 80")

    # A command's help wraps the same way.
    serve = subprocess.run([karbex, "serve", "--help"], capture_output=True, check=True).stdout.decode()
    for line in serve.splitlines():
        check(len(line) <= 80, "serve --help: a line of %d columns: %r" % (len(line), line))
    serve_reference = next(c for c in reference["commands"] if c["name"] == "serve")
    for option in serve_reference["options"]:
        check(words(option["description"]) in words(serve), "serve --help cuts %s" % option["names"])

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("ok: karbex --help into a pipe, on 60 and 132 columns, and serve --help")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
