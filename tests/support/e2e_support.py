"""What the end-to-end tests share: how a program under test is started, and a site of
numbered documents to import.

A program is named by its path on the test's command line and run through the emulator
that KARBEX_EMULATOR names, when set ("/usr/lib/wine/wine64" for the cross-built Windows
programs), so that one test drives the native and the Windows program alike.
"""
import os
import shlex
import signal
import struct
import subprocess

EMULATOR = shlex.split(os.environ.get("KARBEX_EMULATOR", ""))

# The stop request a test sends a server: SIGTERM natively. Under Wine a console program
# hears SIGINT as its Ctrl-C event, while SIGTERM ends the Wine process outright.
STOP = signal.SIGINT if EMULATOR else signal.SIGTERM

# The sanitizer the programs under test were built with ("address", "thread"), if any.
SANITIZER = os.environ.get("KARBEX_SANITIZER", "")
# Under a sanitizer each start of a program costs near half a second, so a check that would
# start one per document reads most documents with read_stored and only this many (spread
# over the list) through the program.
SANITIZER_PROGRAM_READS = 100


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


def read_stored(site, number):
    """The stored bytes of a document read from its data file by this script (trailing zeros
    cut: the tests' documents have none), or None when it holds none."""
    path = os.path.join(site, data_file(number))
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        f.seek(0xC006)
        header = f.read(6)
        # A creation cut short by a kill leaves a file without its header: it reaches no
        # document (the next store makes it new).
        if len(header) < 6 or header == bytes(6):
            return None
        base, extents = struct.unpack("<IH", header)
        f.seek(2 * (number - base))
        block = struct.unpack("<H", f.read(2))[0]
        out = bytearray()
        seen = set()
        while block:
            check(block not in seen and block < extents * 4, "document %d: damaged chain" % number)
            seen.add(block)
            f.seek(0xC000 + block * 4096)
            data = f.read(4096)
            check(len(data) == 4096, "document %d: block %d cut short" % (number, block))
            out += data[:4094]
            block = struct.unpack("<H", data[4094:])[0]
        return bytes(out.rstrip(b"\0")) if seen else None


def read_through_program(numbers):
    """Which of numbers to read back with `karbex cat`: all of them, or under a sanitizer a
    spread of SANITIZER_PROGRAM_READS (the rest are read with read_stored)."""
    numbers = sorted(numbers)
    if not SANITIZER or len(numbers) <= SANITIZER_PROGRAM_READS:
        return set(numbers)
    step = len(numbers) / SANITIZER_PROGRAM_READS
    return {numbers[int(i * step)] for i in range(SANITIZER_PROGRAM_READS)}


def stored_copy(karbex, site, number, through_program):
    """(exit code, bytes, error text) of the document as stored: through `karbex cat`, or
    with read_stored."""
    if not through_program:
        body = read_stored(site, number)
        return (0, body, "") if body is not None else (1, b"", "no document %d" % number)
    out = subprocess.run(command(karbex, "cat", os.path.join(site, data_file(number)), str(number)),
                         capture_output=True, timeout=120)
    return out.returncode, out.stdout, out.stderr.decode(errors="replace")


def check_stored(karbex, site, sources):
    through = read_through_program(sources)
    for n, body in sources.items():
        check(not os.path.exists(os.path.join(site, data_file(n).split("/")[0], "%d.htm" % n)), "%d still loose" % n)
        code, stored, err = stored_copy(karbex, site, n, n in through)
        check(code == 0, "karbex cat %d: %s" % (n, err))
        check(stored == body, "stored bytes of %d differ" % n)
