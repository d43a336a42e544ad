"""karbex http against Python's own HTTP client: a table of requests with the status,
headers and body each must get, on a site of two roots built with `karbex store`, loose
files and `karbex import`; keep-alive; --charset; a port taken; the stop signal."""
import email.utils
import http.client
import os
import random
import subprocess
import sys

from e2e_support import check, command
from http_site import Server, Site

karbex = sys.argv[1]
rng = random.Random(7)


def body(n, size):
    return ("<html>%d " % n).encode() + bytes(rng.randrange(32, 127) for _ in range(size))


site = Site(karbex)
try:
    r1 = site.root("one")
    r2 = site.root("two")
    stored = body(10000001, 9000)
    site.store(r1, 10000001, stored)
    old = body(10000002, 300)
    site.store(r1, 10000002, old)
    newer = body(10000002, 500)
    site.loose(r1, 10000002, newer)           # the loose file is the newer copy
    only_loose = body(10000004, 70)
    site.loose(r1, 10000004, only_loose)
    firm = body(20000001, 40000)
    site.store(r1, 20000001, firm)
    second = body(10000003, 1234)
    site.store(r2, 10000003, second)
    shadowed = body(10000001, 10)
    site.store(r2, 10000001, shadowed)         # root 1 holds 10000001 too, and comes first
    with open(os.path.join(r1, "Corvix.Ini"), "w") as f:
        f.write("[REMOTE]\nUser=secret\n")

    server = Server(karbex, site.ini)
    check(server.roots == 2, "the first line names 2 roots: %r" % server.line)

    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)

    def ask(method, path, headers=None):
        conn.request(method, path, headers=headers or {})
        resp = conn.getresponse()
        return resp, resp.read()

    # Tags to ask with, from the documents' own answers.
    resp, _ = ask("GET", "/OTHER/10000001.htm")
    tag, modified = resp.getheader("ETag"), resp.getheader("Last-Modified")
    before = email.utils.formatdate(email.utils.parsedate_to_datetime(modified).timestamp() - 3600, usegmt=True)
    after = email.utils.formatdate(email.utils.parsedate_to_datetime(modified).timestamp() + 3600, usegmt=True)

    not_found = b"Not Found\n"
    cases = [
        # method, path, request headers, status, headers the answer must have, body
        ("GET", "/OTHER/10000001.htm", {}, 200, {"Content-Type": "text/html", "Content-Length": str(len(stored))}, stored),
        ("GET", "/OTHER/10000002.htm", {}, 200, {}, newer),
        ("GET", "/OTHER/10000004.htm", {}, 200, {}, only_loose),
        ("GET", "/ltd/20000001.htm", {}, 200, {"Accept-Ranges": "bytes"}, firm),
        ("GET", "/OTHER/10000003.htm", {}, 200, {}, second),
        ("GET", "/2/OTHER/10000003.htm", {}, 200, {}, second),
        ("GET", "/2/OTHER/10000001.htm", {}, 200, {}, shadowed),
        ("GET", "/1/OTHER/10000003.htm", {}, 404, {}, not_found),
        ("GET", "/3/OTHER/10000001.htm", {}, 404, {}, not_found),
        ("HEAD", "/ltd/20000001.htm", {}, 200, {"Content-Length": str(len(firm))}, b""),
        ("GET", "/OTHER/10000001.htm", {"If-None-Match": tag}, 304, {"ETag": tag}, b""),
        ("GET", "/OTHER/10000001.htm", {"If-None-Match": '"other", ' + tag}, 304, {}, b""),
        ("GET", "/OTHER/10000001.htm", {"If-None-Match": '"other"'}, 200, {"ETag": tag}, stored),
        ("GET", "/OTHER/10000001.htm", {"If-Modified-Since": modified}, 304, {}, b""),
        ("GET", "/OTHER/10000001.htm", {"If-Modified-Since": after}, 304, {}, b""),
        ("GET", "/OTHER/10000001.htm", {"If-Modified-Since": before}, 200, {}, stored),
        ("GET", "/OTHER/10000001.htm", {"If-None-Match": '"other"', "If-Modified-Since": after}, 200, {}, stored),
        ("GET", "/ltd/20000001.htm", {"Range": "bytes=100-199"}, 206,
         {"Content-Range": "bytes 100-199/%d" % len(firm), "Content-Length": "100"}, firm[100:200]),
        ("GET", "/ltd/20000001.htm", {"Range": "bytes=-5"}, 206, {}, firm[-5:]),
        ("GET", "/ltd/20000001.htm", {"Range": "bytes=%d-" % len(firm)}, 416,
         {"Content-Range": "bytes */%d" % len(firm)}, b""),
        ("GET", "/ltd/20000001.htm", {"Range": "bytes=0-1,5-6"}, 200, {}, firm),
        ("GET", "/OTHER/10000001.htm", {"Range": "bytes=0-4", "If-Range": '"stale"'}, 200, {}, stored),
        ("GET", "/OTHER/10000001.htm", {"Range": "bytes=0-4", "If-Range": tag}, 206, {}, stored[:5]),
        ("GET", "/OTHER/10000005.htm", {}, 404, {}, not_found),
        ("GET", "/ltd/20000002.htm", {}, 404, {}, not_found),
        ("GET", "/OTHER/NORM_1.DAT", {}, 404, {}, not_found),
        ("GET", "/Corvix.Ini", {}, 404, {}, not_found),
        ("POST", "/OTHER/10000001.htm", {"Content-Length": "0"}, 405, {"Allow": "GET, HEAD"}, None),
    ]
    failures = []
    for method, path, headers, status, want_headers, want_body in cases:
        if method == "POST":
            conn.close()
        resp, got = ask(method, path, headers)
        what = "%s %s %s" % (method, path, headers)
        if resp.status != status:
            failures.append("%s: status %d, wanted %d" % (what, resp.status, status))
        for name, value in want_headers.items():
            if resp.getheader(name) != value:
                failures.append("%s: %s %r, wanted %r" % (what, name, resp.getheader(name), value))
        if want_body is not None and got != want_body:
            failures.append("%s: body of %d bytes differs (wanted %d)" % (what, len(got), len(want_body)))
        if status in (200, 206, 304) and not resp.getheader("ETag"):
            failures.append("%s: no ETag" % what)
        if status == 200 and resp.getheader("Last-Modified") is None:
            failures.append("%s: no Last-Modified" % what)
    check(not failures, "\n".join(failures))

    # Several requests on one connection: the same socket all along.
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request("GET", "/OTHER/10000001.htm")
    conn.getresponse().read()
    sock = conn.sock
    for path in ("/ltd/20000001.htm", "/OTHER/10000099.htm", "/OTHER/10000002.htm", "/"):
        conn.request("GET", path)
        resp = conn.getresponse()
        resp.read()
        check(conn.sock is sock, "the connection was kept for %s" % path)
    check(resp.getheader("Content-Type") == "text/html; charset=utf-8", "/ is HTML in UTF-8")
    conn.request("GET", "/metrics")
    resp = conn.getresponse()
    resp.read()
    check(resp.status == 200 and resp.getheader("Content-Type") == "text/plain; version=0.0.4", "/metrics")

    # An import moves the loose files into the data files: the same bytes from there.
    subprocess.run(command(karbex, "import", "--config", site.ini), check=True, capture_output=True)
    check(not os.path.exists(os.path.join(r1, "OTHER", "10000002.htm")), "the import took the loose file")
    for path, want in (("/OTHER/10000002.htm", newer), ("/OTHER/10000004.htm", only_loose)):
        conn.request("GET", path)
        resp = conn.getresponse()
        check(resp.read() == want, "%s after the import" % path)

    # A port taken: a clear error, exit 1.
    taken = subprocess.run(command(karbex, "http", "--port", str(server.port), "--config", site.ini),
                           capture_output=True, timeout=30)
    check(taken.returncode == 1, "a taken port: exit %d" % taken.returncode)
    check(("cannot listen on 127.0.0.1:%d: " % server.port).encode() in taken.stderr, "a taken port: %r" % taken.stderr)
    server.stop()

    # --charset names the charset in every document's type.
    server = Server(karbex, site.ini, "--charset", "GBK")
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request("GET", "/ltd/20000001.htm")
    resp = conn.getresponse()
    check(resp.read() == firm and resp.getheader("Content-Type") == "text/html; charset=GBK", "--charset GBK")
    server.stop()
    print("karbex http: %d requests of the table answered as they must" % len(cases))
finally:
    site.remove()
