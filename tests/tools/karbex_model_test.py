#!/usr/bin/env python3
"""`karbex store` and `karbex rm` against the reference model in karbex_model.py: after
every step the data file's bytes and the error text must be the model's.

usage: karbex_model_test.py KARBEX_BINARY
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

import karbex_model as model

BASE = 20040001
DATA = "FIRM_3.DAT"


def tool_wording(error, data_file):
    """The container's message as karbex prints it: a file that cannot be opened with the
    reason, any other message after the data file's name unless it names a file itself."""
    if error.startswith("Cannot open file "):
        name = error[len("Cannot open file "):]
        if name in ("missing.htm", data_file):
            return error + ": no such file"
        if name.startswith("none/"):
            return error + ": no such folder"
        return error
    return error if data_file in error else data_file + ": " + error


class Checker:
    def __init__(self, karbex, top):
        self.karbex = karbex
        self.real = os.path.join(top, "real")
        self.ref = os.path.join(top, "model")
        os.makedirs(self.real)
        os.makedirs(self.ref)
        self.steps = 0

    def put(self, name, data):
        for root in (self.real, self.ref):
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)

    def run(self, what, args, model_call):
        self.steps += 1
        got = subprocess.run([self.karbex] + args, cwd=self.real, capture_output=True)
        want_error = None
        try:
            model_call()
        except model.KarbexError as e:
            want_error = str(e)
        where = "step %d (%s: karbex %s)" % (self.steps, what, " ".join(args))
        if want_error is None:
            expect(got.returncode == 0, where + ": failed with " + got.stderr.decode(errors="replace"))
            expect(got.stderr == b"", where + ": stderr " + repr(got.stderr))
        else:
            expect(got.returncode != 0, where + ": succeeded, the model says " + want_error)
            expected = ("karbex: " + tool_wording(want_error, args[1]) + "\n").encode()
            expect(got.stderr == expected, where + ": stderr %r, the model says %r" % (got.stderr, expected))
        self.compare(where)

    # --force: the steps go past the end of FIRM_3.DAT's range on purpose, up to its last slot.
    def store(self, doc, source, what="store"):
        self.run(what, ["store", DATA, str(doc), source, "--base", str(BASE), "--force"],
                 lambda: model.tool_store(self.ref, DATA, doc, source, BASE))

    def rm(self, doc, what="rm"):
        self.run(what, ["rm", DATA, str(doc)], lambda: model.tool_rm(self.ref, DATA, doc))

    def compare(self, where):
        a = os.path.join(self.real, DATA)
        b = os.path.join(self.ref, DATA)
        expect(os.path.exists(a) == os.path.exists(b), where + ": data file exists in only one of the two")
        if not os.path.exists(a):
            return
        size_a, size_b = os.path.getsize(a), os.path.getsize(b)
        expect(size_a == size_b, where + ": data file is %d bytes, the model's %d" % (size_a, size_b))
        with open(a, "rb") as fa, open(b, "rb") as fb:
            offset = 0
            while True:
                x, y = fa.read(1 << 20), fb.read(1 << 20)
                if x != y:
                    at = offset + next(i for i in range(min(len(x), len(y))) if x[i] != y[i])
                    fail(where + ": data file differs from the model first at offset 0x%X" % at)
                if not x:
                    return
                offset += len(x)

    def reset(self, data=None):
        for root in (self.real, self.ref):
            path = os.path.join(root, DATA)
            if os.path.exists(path):
                os.remove(path)
            if data is not None:
                data(path)


def expect(ok, message):
    if not ok:
        fail(message)


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def random_sequence(c, rnd):
    edges = [0, 1, 4093, 4094, 4095, 8188, 8189, 12282, 16376, 16377]
    # A few slots at the far end of the directory among many low ones.
    slots = list(range(40)) + [20477, 20478]
    for step in range(260):
        roll = rnd.random()
        if roll < 0.62:
            size = rnd.choice(edges) if rnd.random() < 0.5 else rnd.randrange(100 * 1024 + 1)
            c.put("doc.htm", rnd.randbytes(size) if size else b"")
            c.store(BASE + rnd.choice(slots), "doc.htm", "store of %d bytes" % size)
        elif roll < 0.86:
            c.rm(BASE + rnd.choice(slots))
        elif roll < 0.90:
            # A missing source: the stored copy stays as it was.
            c.store(BASE + rnd.choice(slots), "missing.htm", "missing source")
        else:
            doc = rnd.choice([BASE - 1, BASE + 20479, 0, 0xFFFFFFFF])
            if rnd.random() < 0.5:
                c.store(doc, "doc.htm", "store out of range")
            else:
                c.rm(doc, "rm out of range")


def range_edges(c):
    c.reset()
    c.put("edge.htm", b"edge")
    c.store(BASE + 20478, "edge.htm", "highest slot")
    for doc in (BASE + 20479, BASE - 1):
        c.store(doc, "edge.htm", "store past the range")
        c.rm(doc, "rm past the range")
    c.rm(BASE + 20478, "rm highest slot")
    c.rm(BASE + 20478, "rm of an empty slot")


def missing_files(c):
    c.reset()
    c.rm(BASE, "rm from a missing data file")
    c.put("doc.htm", b"g" * 10)
    c.run("data file in a missing folder", ["store", "none/X.DAT", str(BASE), "doc.htm", "--base", str(BASE)],
          lambda: model.tool_store(c.ref, "none/X.DAT", BASE, "doc.htm", BASE))
    c.store(BASE + 9, "missing.htm", "new data file, missing source")


def invalid_files(c):
    def wrong_case(path):
        with open(path, "wb") as f:
            f.write(bytes(0xC000) + b"KARBEx" + struct.pack("<IH", BASE, 1) + bytes(0x4000 - 12))

    def too_short(path):
        with open(path, "wb") as f:
            f.write(bytes(0xC003) + b"KAR")

    for build in (wrong_case, too_short):
        c.reset(build)
        c.put("doc.htm", b"x" * 5000)
        c.store(BASE + 3, "doc.htm", "store into a file that is no data file")
        c.rm(BASE + 3, "rm from a file that is no data file")


def longer_than_header(c):
    # Bytes past the end the header gives: growth appends to the real end.
    c.reset()
    c.put("doc.htm", b"a" * 100)
    c.store(BASE, "doc.htm", "new file")
    for root in (c.real, c.ref):
        with open(os.path.join(root, DATA), "ab") as f:
            f.write(b"\x01" * 1000)
    c.put("doc.htm", b"b" * 9000)
    c.store(BASE + 1, "doc.htm", "growth of a file longer than its header says")
    c.put("doc.htm", b"c" * 30000)
    c.store(BASE + 2, "doc.htm", "two extents at once")


def no_free_bit(c):
    # Block 0's bit clear: the file is refused before anything is written.
    c.reset()
    c.put("doc.htm", b"d" * 5000)
    c.store(BASE + 4, "doc.htm", "first store")
    for root in (c.real, c.ref):
        with open(os.path.join(root, DATA), "r+b") as f:
            f.seek(0xA000)
            f.write(b"\x00")
    c.store(BASE + 4, "doc.htm", "store with block 0 marked free")
    c.store(BASE + 5, "doc.htm", "store with block 0 marked free, empty slot")


def bits_past_the_area(c):
    # Bits set past the block area (blocks 4-11 of a one-extent file): a growth could
    # hand out blocks that lie more than an extent past the end; the file is refused.
    c.reset()
    c.put("doc.htm", b"e" * 10)
    c.store(BASE + 1, "doc.htm", "first store")
    for root in (c.real, c.ref):
        with open(os.path.join(root, DATA), "r+b") as f:
            f.seek(0xA000)
            f.write(b"\xcf\xff")
    c.put("doc.htm", b"f" * 5000)
    c.store(BASE + 2, "doc.htm", "blocks 2 and 3 then one past the bits")
    c.store(BASE + 3, "doc.htm", "growth to a block two extents past the end")


def full_file(c):
    # 16383 extents, every block in use, one document of two blocks (65530, 65531) in
    # slot 7; sparse, so it is quick to build.
    def build(path):
        with open(path, "wb") as f:
            f.truncate(0xC000 + 16383 * 0x4000)
            f.seek(14)
            f.write(struct.pack("<H", 65530))
            f.seek(0xA000)
            f.write(b"\xff" * (65532 // 8) + b"\xf0")
            f.seek(0xC000)
            f.write(b"KARBEX" + struct.pack("<IH", BASE, 16383))
            f.seek(0xC000 + 65530 * 4096 + 4094)
            f.write(struct.pack("<H", 65531))

    c.reset(build)
    c.put("one.htm", b"1" * 10)
    c.put("three.htm", b"3" * 10000)
    c.store(BASE + 3, "one.htm", "full file")
    c.store(BASE + 3, "one.htm", "full file again")
    c.store(BASE + 7, "three.htm", "replacing with a longer document in a full file")
    c.store(BASE + 7, "one.htm", "a document that fits the freed blocks")
    c.rm(BASE + 7, "rm in a full file")


def main():
    karbex = os.path.abspath(sys.argv[1])
    top = tempfile.mkdtemp(prefix="karbex-model-")
    try:
        c = Checker(karbex, top)
        random_sequence(c, random.Random(20261215))
        range_edges(c)
        missing_files(c)
        invalid_files(c)
        longer_than_header(c)
        no_free_bit(c)
        bits_past_the_area(c)
        full_file(c)
        print("%d steps, data file and messages as the model's" % c.steps)
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
