"""`karbex import` over a fixture site: documents of two kinds of range filed into their
data files byte for byte and their sources deleted, the log lines on stdout, the summary
on stderr, the exit status with and without a failed document or a source that cannot be
deleted, and the results that would hide a mistake (a missing configuration file, a root
that is not there, a root without its final '/').

Usage: import_e2e.py KARBEX (KARBEX_EMULATOR runs it through an emulator, e.g. wine64)
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import check, check_stored, command, data_file, make_docs  # noqa: E402

PLAIN_START = "开始转换普通文本..."


def main():
    karbex = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="karbex-import-")
    rng = random.Random(11)
    try:
        site = os.path.join(work, "site") + "/"
        config = os.path.join(work, "Corvix.Ini")
        with open(config, "w") as f:
            f.write("[VIRTUAL_PATH_1]\nPaths=%s\n" % site)

        # A first run over both kinds of range, the first and last numbers of a data file too.
        first = make_docs(site, [10000001, 10020000, 10020001, 20000001, 20380001] +
                          rng.sample(range(10000001, 10080001), 30), rng)
        run = subprocess.run(command(karbex, "import", "--config", config), capture_output=True, timeout=300)
        check(run.returncode == 0, "first import: exit %d %r" % (run.returncode, run.stderr))
        check_stored(karbex, site, first)

        # karbex import: the same log lines on stdout, no progress line off a terminal, one
        # summary line on stderr, exit 1 when a document failed and 0 when none did.
        make_docs(site, [10000005], rng)
        other = os.path.join(site, "OTHER")
        # A bad name costs only itself, wherever the search yields it.
        bad = "1000000x.htm"
        with open(os.path.join(other, bad), "wb") as f:
            f.write(b"x")
        run = subprocess.run(command(karbex, "import", "--config", config), capture_output=True, timeout=120)
        texts = [l.split("] ", 1)[1] for l in run.stdout.decode("utf-8").splitlines()]
        counts = "Import run: stored 1, not deleted 0, failed 1, left 0 (bad name 0, out of range 0, same number as another 0)"
        check(texts == [PLAIN_START, "'%s' is not a valid integer value (%s)" % (bad[:8], os.path.join(other, bad)),
                        counts, "转档成功！"], texts)
        check(run.returncode == 1, "import with a failure: exit %d" % run.returncode)
        summary = run.stderr.decode()
        check(re.fullmatch(r"karbex import: stored 1, not deleted 0, failed 1, left 0 \(bad name 0, out of range 0, same number as "
                           r"another 0\) in \d+\.\d s\n", summary), "stderr off a terminal: %r" % summary)
        check(not os.path.exists(os.path.join(other, "10000005.htm")), "10000005.htm was not imported")
        check(os.path.exists(os.path.join(other, bad)), "the bad name went")
        os.remove(os.path.join(other, bad))
        run = subprocess.run(command(karbex, "import", "--config", config), capture_output=True, timeout=120)
        check(run.returncode == 0, "import with nothing failing: exit %d" % run.returncode)
        check([l.split("] ", 1)[1] for l in run.stdout.decode("utf-8").splitlines()] ==
              ["Import run: stored 0, not deleted 0, failed 0, left 0 (bad name 0, out of range 0, same number as another 0)",
               "转档成功！"], run.stdout)
        # A source stored but refused its delete (read-only) stays and is stored again by every
        # run: its folder's line says so, the summary counts it apart, the exit is 1.
        readonly = make_docs(site, [10000009], rng)
        readonly_path = os.path.join(other, "10000009.htm")
        os.chmod(readonly_path, 0o444)
        for _ in range(2):
            run = subprocess.run(command(karbex, "import", "--config", config), capture_output=True, timeout=120)
            texts = [l.split("] ", 1)[1] for l in run.stdout.decode("utf-8").splitlines()]
            check(run.returncode == 1, "import with a source that stays: exit %d" % run.returncode)
            check(len(texts) == 4 and texts[0] == PLAIN_START and texts[3] == "转档成功！" and
                  texts[2].startswith("Import run: stored 1, not deleted 1, ") and
                  re.match(r".*OTHER/: 1 stored document stays loose, their sources cannot be deleted \(the first: "
                           r"10000009\.htm\); the next run stores them again: .+", texts[1]), texts)
            check(re.fullmatch(r"karbex import: stored 1, not deleted 1, failed 0, left 0 .* in \d+\.\d s\n",
                               run.stderr.decode()), run.stderr)
            check(os.path.exists(readonly_path), "the read-only source went")
            out = subprocess.run(command(karbex, "cat", os.path.join(site, data_file(10000009)), "10000009"),
                                 capture_output=True)
            check(out.returncode == 0 and out.stdout == readonly[10000009], "10000009 not stored")
        os.chmod(readonly_path, 0o644)
        os.remove(readonly_path)
        # Results that would hide a mistake: a missing configuration file, a root that is not
        # there, a root without its final '/'. Each is named; the exit is 1.
        missing = os.path.join(work, "nowhere.ini")
        run = subprocess.run(command(karbex, "import", "--config", missing), capture_output=True, text=True, timeout=60)
        check(run.returncode == 1 and "no configuration file " + missing in run.stderr, run.stderr)
        # One that is there but cannot be read is not taken for an empty one: the reason is told.
        run = subprocess.run(command(karbex, "import", "--config", work), capture_output=True, text=True, timeout=60)
        check(run.returncode == 1 and "karbex import: cannot read the configuration file %s: it is a folder" % work
              in run.stderr, run.stderr)
        for roots, says in ((site + "," + os.path.join(work, "gone") + "/", "gone/' has neither"),
                            (site.rstrip("/"), "end it with '/'")):
            bad_config = os.path.join(work, "roots.ini")
            with open(bad_config, "w") as f:
                f.write("[VIRTUAL_PATH_1]\nPaths=%s\n" % roots)
            run = subprocess.run(command(karbex, "import", "--config", bad_config), capture_output=True, text=True, timeout=60)
            check(run.returncode == 1 and says in run.stderr, "roots %r: %d %r" % (roots, run.returncode, run.stderr))
            # The run's own log says it too, before its closing line.
            texts = [l.split("] ", 1)[1] for l in run.stdout.splitlines()]
            check(len(texts) >= 3 and says in texts[-3] and texts[-1] == "转档成功！", "roots %r: %r" % (roots, texts))
        print("import e2e: ok")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
