"""`karbex import` over a site whose OTHER/NORM_1.DAT is a symbolic link to nothing: the
run tells "Cannot create file PATH" once, leaves that data file's documents loose, stores
the others and ends within seconds with exit 1.

Usage: import_symlink_e2e.py KARBEX
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import check, check_stored, command, make_docs  # noqa: E402


def main():
    karbex = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="karbex-symlink-")
    rng = random.Random(3)
    try:
        site = os.path.join(work, "site") + "/"
        config = os.path.join(work, "Corvix.Ini")
        with open(config, "w") as f:
            f.write("[VIRTUAL_PATH_1]\nPaths=%s\n" % site)
        waiting = make_docs(site, [10000001, 10000002, 10000003, 10019999], rng)
        others = make_docs(site, [10020001, 20000001], rng)
        norm1 = os.path.join(site, "OTHER", "NORM_1.DAT")
        os.symlink(os.path.join(work, "nowhere", "NORM_1.DAT"), norm1)

        start = time.monotonic()
        run = subprocess.run(command(karbex, "import", "--config", config), capture_output=True, timeout=300)
        seconds = time.monotonic() - start
        lines = [l.split("] ", 1)[1] for l in run.stdout.decode("utf-8").splitlines()]
        told = [l for l in lines if "NORM_1.DAT" in l]
        check(len(told) == 1 and told[0].startswith("Cannot create file " + norm1), "lines naming NORM_1.DAT: %r" % told)
        check(run.returncode == 1, "exit %d" % run.returncode)
        check(b"failed 4," in run.stderr, "summary: %r" % run.stderr)
        check(seconds < 20, "the run took %.1f s" % seconds)
        check(os.path.islink(norm1) and not os.path.exists(norm1), "the link was changed")
        for n in waiting:
            check(os.path.exists(os.path.join(site, "OTHER", "%d.htm" % n)), "%d went" % n)
        check_stored(karbex, site, others)
        print("import symlink e2e: ok in %.1f s" % seconds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
