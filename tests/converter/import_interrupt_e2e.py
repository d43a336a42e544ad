"""`karbex import` interrupted with SIGINT in the middle of a site of thousands of documents:
it ends after its current document with the summary line ("interrupted: ..."), exit code
130, every data file check-clean, and every document either stored with its exact bytes or
still loose with them. The next run stores the rest and exits 0.

Usage: import_interrupt_e2e.py KARBEX
"""
import concurrent.futures
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import check, command, read_through_program, stored_copy  # noqa: E402

PRINTABLE = bytes(33 + b % 94 for b in range(256))  # no zero byte: nothing of a document is cut as padding
SUMMARY = re.compile(r"karbex import: (interrupted: )?stored (\d+), not deleted (\d+), failed (\d+), left (\d+) .* in "
                     r"\d+\.\d s$", re.M)


def make_site(site, count, rng):
    """count documents over four plain and two company data files; returns number -> bytes."""
    numbers = set()
    while len(numbers) < count:
        numbers.add(rng.choice((rng.randrange(10000001, 10080001), rng.randrange(20000001, 20040001))))
    docs = {}
    for n in sorted(numbers):
        size = rng.choice((rng.randrange(1, 4000), rng.randrange(4000, 20000)))
        body = rng.randbytes(size).translate(PRINTABLE)
        path = loose_path(site, n)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(body)
        docs[n] = body
    return docs


def loose_path(site, n):
    return os.path.join(site, "OTHER" if n < 20000000 else "ltd", "%d.htm" % n)


def loose_count(site):
    return sum(1 for d in ("OTHER", "ltd") if os.path.isdir(os.path.join(site, d))
               for name in os.listdir(os.path.join(site, d)) if name.endswith(".htm"))


def data_files(site):
    return sorted(os.path.join(site, d, name) for d in ("OTHER", "ltd") if os.path.isdir(os.path.join(site, d))
                  for name in os.listdir(os.path.join(site, d)) if name.endswith(".DAT"))


def check_site(karbex, site, docs):
    """Every data file checks clean; every document is loose or stored, byte for byte. Returns the stored ones."""
    for path in data_files(site):
        out = subprocess.run(command(karbex, "check", path), capture_output=True, text=True, timeout=120)
        check(out.returncode == 0, "karbex check %s: exit %d %s%s" % (path, out.returncode, out.stdout, out.stderr))
    stored = [n for n in docs if not os.path.exists(loose_path(site, n))]
    for n in docs:
        if n not in stored:
            with open(loose_path(site, n), "rb") as f:
                check(f.read() == docs[n], "loose %d changed" % n)

    through = read_through_program(stored)

    def cat(n):
        return (n, *stored_copy(karbex, site, n, n in through))

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for n, code, out, err in pool.map(cat, stored):
            check(code == 0, "karbex cat %d: exit %d %s" % (n, code, err))
            check(out == docs[n], "%d is neither loose nor stored with its bytes" % n)
    return stored


def interrupted_run(karbex, work, count, rng):
    """One site of count documents, its run sent SIGINT once some of its documents are gone.
    Returns (site, docs, run's exit code, stdout, stderr)."""
    site = os.path.join(work, "site%d" % count) + "/"
    config = os.path.join(work, "site%d.ini" % count)
    with open(config, "w") as f:
        f.write("[VIRTUAL_PATH_1]\nPaths=%s\n" % site)
    docs = make_site(site, count, rng)
    proc = subprocess.Popen(command(karbex, "import", "--config", config), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    # Mid-run: the first batch's sources are gone, most documents still wait.
    deadline = time.monotonic() + 120
    while proc.poll() is None and loose_count(site) >= count and time.monotonic() < deadline:
        time.sleep(0.002)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=120)
    return site, config, docs, proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def main():
    karbex = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="karbex-interrupt-")
    rng = random.Random(5)
    try:
        # A machine fast enough to finish before the signal lands gets a larger site.
        for count in (3000, 8000, 20000):
            site, config, docs, code, out, err = interrupted_run(karbex, work, count, rng)
            if code == 0 and loose_count(site) == 0:
                print("import interrupt e2e: %d documents were all stored before the signal; larger site" % count)
                shutil.rmtree(site)
                continue
            break
        else:
            raise AssertionError("every run ended before its SIGINT")
        check(code == 130, "exit %d after SIGINT; stderr %r" % (code, err[-2000:]))
        summary = SUMMARY.search(err)
        check(summary is not None and summary.group(1), "no interrupted summary line on stderr: %r" % err[-2000:])
        stored = int(summary.group(2))
        check(int(summary.group(3)) == 0 and int(summary.group(4)) == 0, summary.group(0))
        lines = [l.split("] ", 1)[1] for l in out.splitlines() if "] " in l]
        check("Stop requested: the run ends after its current document" in lines, lines[-5:])
        check("转档成功！" not in lines, "an interrupted run has no closing line")
        stored_now = check_site(karbex, site, docs)
        # A signal that lands during the last batch may find nothing left to leave loose.
        check(len(stored_now) > 0, "stored %d of %d" % (len(stored_now), len(docs)))
        # What the summary counts is what went: each stored document's source is gone.
        check(stored == len(stored_now), "summary says stored %d; %d sources are gone" % (stored, len(stored_now)))
        print("import interrupt e2e: SIGINT after %d of %d documents" % (stored, len(docs)))

        # The next run finds every data file sound and stores the rest.
        run = subprocess.run(command(karbex, "import", "--config", config), capture_output=True, timeout=600)
        check(run.returncode == 0, "run after the interrupted one: exit %d %r" % (run.returncode, run.stderr[-2000:]))
        check(len(check_site(karbex, site, docs)) == len(docs), "documents left loose after a full run")
        print("import interrupt e2e: ok")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
