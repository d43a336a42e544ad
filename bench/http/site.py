#!/usr/bin/env python3
"""The HTTP benchmark's site and its checks (bench/http/run.sh calls it).

  site.py make SITE DOCS SEED PATHS   write DOCS documents (1-40 KB, fixed seed) loose into
                                      SITE/OTHER and SITE/ltd, their URL paths into PATHS
  site.py verify URL SITE PATHS N     fetch N documents (both ends of each folder and a
                                      fixed random sample) over one keep-alive connection
                                      and compare their bytes with the files in SITE
  site.py free-port                   a port the system has free on 127.0.0.1 now
  site.py wait URL SECONDS            wait until URL answers at all
"""
import http.client
import os
import random
import socket
import sys
import time
import urllib.parse

ALPHABET = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
# Every byte value maps to a letter of ALPHABET; the bias of 256 over 62 does not matter.
TO_LETTERS = bytes(ALPHABET[i % len(ALPHABET)] for i in range(256))


def make(site, docs, seed, paths_file):
    """The same shape as bench_import's site: two fifths plain texts over NORM_1..NORM_4,
    the rest company texts over FIRM_1..FIRM_6, every 7th number of the span."""
    rng = random.Random(seed)
    os.makedirs(os.path.join(site, "OTHER"), exist_ok=True)
    os.makedirs(os.path.join(site, "ltd"), exist_ok=True)
    plain = docs * 2 // 5
    total = 0
    paths = []
    for i in range(docs):
        if i < plain:
            folder, number = "OTHER", 10000001 + i * 7 % 80000
        else:
            folder, number = "ltd", 20000001 + (i - plain) * 7 % 120000
        size = rng.randint(1024, 40 * 1024)
        head, tail = b"<html><body>", b"</body></html>"
        body = head + rng.randbytes(size - len(head) - len(tail)).translate(TO_LETTERS) + tail
        path = "/%s/%d.htm" % (folder, number)
        with open(site + path, "wb") as f:
            f.write(body)
        paths.append(path)
        total += len(body)
    with open(paths_file, "w") as f:
        f.write("\n".join(paths) + "\n")
    print("%d documents, %.1f MB" % (docs, total / 1e6))


def sample(paths, n):
    """Both ends of each folder, then a fixed random choice: n in all (at most every one)."""
    ends = []
    for folder in ("/OTHER/", "/ltd/"):
        inside = sorted(p for p in paths if p.startswith(folder))
        ends += inside[:1] + inside[-1:]
    taken = set(ends)
    rest = [p for p in paths if p not in taken]
    return (ends + random.Random(7).sample(rest, max(0, min(n - len(ends), len(rest)))))[:n]


def verify(url, site, paths_file, n):
    parts = urllib.parse.urlsplit(url)
    with open(paths_file) as f:
        paths = f.read().split()
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
    wrong = []
    checked = 0
    for path in sample(paths, n):
        conn.request("GET", path)
        reply = conn.getresponse()
        body = reply.read()
        with open(site + path, "rb") as f:
            expected = f.read()
        checked += 1
        if reply.status != 200 or body != expected:
            wrong.append("%s: status %d, %d bytes (expected 200, %d bytes)"
                         % (path, reply.status, len(body), len(expected)))
        elif reply.will_close:
            # Every request of the load runs on a kept-alive connection; a server that
            # closes after each one would be measured on something else.
            wrong.append("%s: the server closed the connection after it" % path)
            conn.close()
    conn.close()
    for line in wrong[:10]:
        print("  " + line, file=sys.stderr)
    if wrong:
        print("%s: %d of %d documents wrong" % (url, len(wrong), checked), file=sys.stderr)
        return 1
    print("%s: %d documents byte for byte as generated" % (url, checked))
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        print(s.getsockname()[1])


def wait(url, seconds):
    parts = urllib.parse.urlsplit(url)
    deadline = time.monotonic() + seconds
    while True:
        try:
            with socket.create_connection((parts.hostname, parts.port), timeout=1):
                return 0
        except OSError:
            if time.monotonic() > deadline:
                print("%s does not answer after %g s" % (url, seconds), file=sys.stderr)
                return 1
            time.sleep(0.05)


def main(argv):
    command = argv[1] if len(argv) > 1 else ""
    if command == "make" and len(argv) == 6:
        make(argv[2], int(argv[3]), int(argv[4]), argv[5])
        return 0
    if command == "verify" and len(argv) == 6:
        return verify(argv[2], argv[3], argv[4], int(argv[5]))
    if command == "free-port" and len(argv) == 2:
        free_port()
        return 0
    if command == "wait" and len(argv) == 4:
        return wait(argv[2], float(argv[3]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
