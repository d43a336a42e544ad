"""The status page of `karbex http` as a browser draws it: a site made with `karbex import`
and `karbex store` (one data file damaged by hand), the page fetched from the running
server, a screenshot taken by headless Chromium, and the block maps found in its pixels
(ImageMagick counts the pixels of each block colour).

Usage: status_page_browser.py KARBEX
Exit 77 (skipped) with the reason when the build has no `karbex http` or Chromium or
ImageMagick is missing (scripts/install-deps.sh installs both).
"""
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import urllib.request

SKIP = 77
HANG_GUARD = 60  # seconds; only so that a missing line fails instead of stalling the run

# The block colours of `karbex map` (container/block_map.cpp), as the page draws them.
USED = "#1F4E96"
LEAKED = "#F08C1E"
DAMAGED = "#D01C1C"
CELL = 7  # a cell's coloured square; the eighth pixel is the gap


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIP)


def run(*args, **kw):
    return subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300, **kw)


def make_site(karbex, tmp):
    """OTHER/: 600 documents imported into NORM_1.DAT and 3 loose ones; ltd/: FIRM_1.DAT
    with 20 documents stored one by one, the first of 80 blocks whose 40th block leads
    past the block area: 40 damaged blocks, and 40 leaked behind them."""
    site = os.path.join(tmp, "site") + "/"
    rng = random.Random(5)
    for folder in ("OTHER", "ltd"):
        os.makedirs(site + folder)
    for i in range(600):
        with open(site + "OTHER/%d.htm" % (10000001 + i), "wb") as f:
            f.write(os.urandom(rng.randrange(100, 12000)))
    conf = os.path.join(tmp, "Corvix.Ini")
    with open(conf, "w") as f:
        f.write("[VIRTUAL_PATH_1]\nPaths=%s\n" % site)
    result = run(karbex, "import", "--config", conf)
    check(result.returncode == 0, "karbex import: %r" % result.stderr)
    for i in range(3):
        with open(site + "OTHER/%d.htm" % (10000901 + i), "wb") as f:
            f.write(b"loose")
    source = os.path.join(tmp, "source.htm")
    firm = site + "ltd/FIRM_1.DAT"
    for i in range(20):
        with open(source, "wb") as f:
            f.write(os.urandom(80 * 4094 - 10 if i == 0 else rng.randrange(5000, 12000)))
        result = run(karbex, "store", firm, str(20000001 + i), source)
        check(result.returncode == 0, "karbex store: %r" % result.stderr)
    with open(firm, "r+b") as f:
        block = struct.unpack("<H", f.read(2))[0]
        for _ in range(39):
            f.seek(0xC000 + block * 4096 + 4094)
            block = struct.unpack("<H", f.read(2))[0]
        f.seek(0xC000 + block * 4096 + 4094)
        f.write(struct.pack("<H", 65000))
    return site, conf


def metric(metrics, name, labels):
    match = re.search("^%s\\{%s\\} (\\S+)$" % (re.escape(name), re.escape(labels)), metrics, re.M)
    check(match, "no sample %s{%s}" % (name, labels))
    return float(match.group(1))


def check_screenshot(chromium, url, tmp, used_cells, broken_cells):
    """A screenshot of url; the maps must hold used_cells cells of the used colour and
    broken_cells of the damaged and of the leaked colour, each a 7x7 square."""
    shot = os.path.join(tmp, "status.png")
    result = run(chromium, "--headless", "--no-sandbox", "--disable-gpu", "--force-color-profile=srgb",
                 "--hide-scrollbars", "--no-first-run", "--user-data-dir=" + os.path.join(tmp, "chromium"),
                 "--window-size=1280,3000", "--screenshot=" + shot, url)
    check(os.path.exists(shot), "no screenshot: %r" % result.stderr[-2000:])
    # The legend's and the counts' swatches (12x12, three of each colour) add at most
    # 432 pixels of a colour: far fewer than the cells.
    swatches = 3 * 12 * 12
    used = pixels(shot, USED)
    check(used >= used_cells * CELL * CELL, "used-block pixels: %d for %d cells" % (used, used_cells))
    check(used <= used_cells * CELL * CELL + swatches, "the cells have their gaps: %d pixels for %d cells" % (used, used_cells))
    for name, colour in (("damaged", DAMAGED), ("leaked", LEAKED)):
        count = pixels(shot, colour)
        check(broken_cells * CELL * CELL <= count <= broken_cells * CELL * CELL + swatches,
              "%s-block pixels: %d for %d cells" % (name, count, broken_cells))
    return shot, used


class Server:
    """`karbex http --port 0`, with its port from the first line on stdout."""

    def __init__(self, karbex, conf):
        self.proc = subprocess.Popen([karbex, "http", "--config", conf, "--bind", "127.0.0.1", "--port", "0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = []
        reader = threading.Thread(target=lambda: first.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(HANG_GUARD)
        line = first[0].decode("utf-8", "replace") if first else ""
        match = re.match(r"listening on http://(\[[^\]]+\]|[^:/]+):(\d+)/", line)
        if not match:
            self.stop()
            raise AssertionError("no listening line: %r, stderr %r" % (line, self.proc.stderr.read()))
        self.url = "http://%s:%s/" % (match.group(1), match.group(2))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(HANG_GUARD)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def pixels(png, colour):
    """Pixels of exactly colour in png."""
    result = run("convert", png, "-alpha", "off", "-fill", "black", "+opaque", colour, "-fill", "white",
                 "-opaque", colour, "-format", "%[fx:round(mean*w*h)]", "info:")
    check(result.returncode == 0, "convert: %r" % result.stderr)
    return int(result.stdout.decode().strip())


def main():
    karbex = sys.argv[1]
    probe = run(karbex, "http", "--help")
    if probe.returncode != 0:
        skip("this build's karbex has no http command: %s" % probe.stderr.decode("utf-8", "replace").strip())
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        skip("no chromium (bash scripts/install-deps.sh installs it)")
    if not shutil.which("convert"):
        skip("no ImageMagick convert (bash scripts/install-deps.sh installs it)")

    tmp = tempfile.mkdtemp(prefix="karbex-status-browser-")
    server = None
    try:
        site, conf = make_site(karbex, tmp)
        server = Server(karbex, conf)
        with urllib.request.urlopen(server.url, timeout=HANG_GUARD) as reply:
            check(reply.status == 200, "GET / answered %d" % reply.status)
            check("text/html" in reply.headers.get("Content-Type", ""), "GET / is %r" % reply.headers.get("Content-Type"))
            page = reply.read().decode("utf-8")
        check(page.count('<svg class="map"') == 2, "two block maps in the page")
        check(">damaged<" in page, "FIRM_1.DAT shown damaged")
        check("<b>3</b>: 3 waiting for the next import" in page, "the three loose documents")

        with urllib.request.urlopen(server.url + "metrics", timeout=HANG_GUARD) as reply:
            metrics = reply.read().decode("utf-8")
        folder = 'root="%s",folder="OTHER/"' % site
        check(metric(metrics, "karbex_documents_stored", folder) == 600, "stored in the metrics")
        check(metric(metrics, "karbex_documents_loose", folder) == 3, "loose in the metrics")
        norm = 'root="%s",file="OTHER/NORM_1.DAT"' % site
        firm = 'root="%s",file="ltd/FIRM_1.DAT"' % site
        check(metric(metrics, "karbex_data_file_damaged", firm) == 1, "FIRM_1.DAT damaged in the metrics")
        check(metric(metrics, "karbex_data_file_blocks_damaged", firm) == 40, "40 damaged blocks")
        check(metric(metrics, "karbex_data_file_blocks_leaked", firm) == 40, "40 leaked blocks")
        used = int(metric(metrics, "karbex_data_file_blocks_used", norm) + metric(metrics, "karbex_data_file_blocks_used", firm))
        # One cell a block in both files (fewer than 4096 blocks each).
        check("one block a cell" in page and "blocks a cell" not in page, "one block a cell")

        shot, pixels_used = check_screenshot(chromium, server.url, tmp, used, 40)
        print("ok: %d used cells, %d pixels of the used colour (%s)" % (used, pixels_used, shot))
    finally:
        if server:
            server.stop()
        if os.environ.get("KARBEX_KEEP_SCREENSHOT"):
            print("kept " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
