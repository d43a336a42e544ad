#!/usr/bin/env python3
"""karbex store replacing a document and karbex rm removing one, each killed with SIGKILL
at every write, sync and truncate it makes in turn (strace's fault injection, so the
kill lands exactly there): afterwards the document reads its old bytes or its new ones
(a removal: old or none, never a mix), the other documents keep theirs, karbex check finds
nothing but what a crash may leave by design (blocks in use that no document reaches),
and the same command run again succeeds. A command that was not killed left its change
on disk whole.

Usage: store_kill_e2e.py KARBEX. Exit 77 (skipped) without strace."""
import os
import shutil
import subprocess
import sys
import tempfile

KARBEX = sys.argv[1]
STRACE = shutil.which("strace")
if not STRACE:
    print("strace is not installed: skipped")
    sys.exit(77)

CALLS = ["pwrite64", "fdatasync", "ftruncate"]
BENIGN = ("bitmap: blocks marked in use but in no document's chain",)


# LeakSanitizer stops the world with ptrace, which a process already traced cannot have: a
# program built with AddressSanitizer runs under strace without its leak check (the same
# commands run untraced keep it).
TRACED_ENV = dict(os.environ, ASAN_OPTIONS=":".join(
    filter(None, [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"])))


def doc(seed, size):
    # Bytes that never end in zero, so the stored copy read back is the document itself.
    out = bytearray((seed * 31 + i * 7) % 251 + 1 for i in range(size))
    return bytes(out)


def karbex(*args, cwd):
    return subprocess.run([KARBEX, *args], cwd=cwd, capture_output=True, timeout=120)


def stored(cwd, number):
    run = karbex("cat", "NORM_1.DAT", str(number), cwd=cwd)
    error = run.stderr.decode(errors="replace").strip()
    if run.returncode == 1 and error.endswith("File Not Found in this Karbex Data File !"):
        return "<none>"
    if run.returncode != 0:
        return "<error: %s>" % error
    return run.stdout


def benign(line):
    if line.startswith(BENIGN):
        return True
    # A growth cut short: the file is longer than its header says (never shorter).
    if line.startswith("length: the file is "):
        words = line.split()
        return int(words[4]) > int(words[9])
    return False


def unaccepted_problems(cwd):
    run = karbex("check", "NORM_1.DAT", cwd=cwd)
    if run.returncode == 0:
        return []
    lines = run.stdout.decode(errors="replace").splitlines()
    if not lines:
        return [run.stderr.decode(errors="replace").strip()]
    return [line for line in lines if not benign(line)]


def main():
    failures = []
    a, old_b, new_b, c = doc(1, 3000), doc(2, 5000), doc(3, 13000), doc(4, 9000)
    with tempfile.TemporaryDirectory() as tmp:
        pristine = os.path.join(tmp, "pristine")
        os.mkdir(pristine)
        for name, data in (("a", a), ("b", old_b), ("newb", new_b), ("c", c)):
            with open(os.path.join(pristine, name), "wb") as f:
                f.write(data)
        for number, name in ((10000001, "a"), (10000002, "b"), (10000003, "c")):
            run = karbex("store", "NORM_1.DAT", str(number), name, cwd=pristine)
            assert run.returncode == 0, run.stderr
        changes = [
            ("store", ["store", "NORM_1.DAT", "10000002", "newb"], (old_b, new_b), new_b),
            ("rm", ["rm", "NORM_1.DAT", "10000002"], (old_b, "<none>"), "<none>"),
        ]
        kills = 0
        for label, args, allowed, done in changes:
            for call in CALLS:
                n = 1
                while True:
                    work = os.path.join(tmp, "work")
                    shutil.rmtree(work, ignore_errors=True)
                    shutil.copytree(pristine, work)
                    where = "%s killed at %s #%d" % (label, call, n)
                    run = subprocess.run(
                        [STRACE, "-f", "-o", os.devnull, "-e", "trace=" + call,
                         "-e", "inject=%s:signal=SIGKILL:when=%d" % (call, n), KARBEX, *args],
                        cwd=work, env=TRACED_ENV, capture_output=True, timeout=120)
                    killed = run.returncode != 0
                    b = stored(work, 10000002)
                    if not killed:
                        if b != done:
                            failures.append("%s: not killed, but 10000002 is %r" % (where, b[:60]))
                    else:
                        kills += 1
                        if b not in allowed:
                            failures.append("%s: 10000002 is %r" % (where, b[:60]))
                    for number, data in ((10000001, a), (10000003, c)):
                        if stored(work, number) != data:
                            failures.append("%s: %d lost its bytes" % (where, number))
                    problems = unaccepted_problems(work)
                    if problems:
                        failures.append("%s: check finds %s" % (where, problems))
                    if not killed:
                        break
                    again = karbex(*args, cwd=work)
                    if again.returncode != 0 or stored(work, 10000002) != done:
                        failures.append("%s: the command run again fails: %s" % (where, again.stderr))
                    n += 1
                    if n > 200:
                        failures.append("%s: still killed after 200 positions" % label)
                        break
        if kills < 6:
            failures.append("only %d kills landed: the injection did not reach the commands" % kills)
    for line in failures:
        print("FAIL:", line)
    print("%d kills, %d failures" % (kills, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
