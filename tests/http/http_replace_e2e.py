"""A document replaced (`karbex store` in a loop, in other processes) while clients read it:
every answer is exactly one of the versions, whole, and each version always comes with one
ETag of its own."""
import http.client
import subprocess
import sys
import threading
import time

from e2e_support import check, command
from http_site import Server, Site

karbex = sys.argv[1]
site = Site(karbex)
try:
    root = site.root("one")
    # Sizes that take one, several and many blocks, so that chains move around.
    versions = [(b"<html>v%d " % i) + bytes([65 + i]) * size for i, size in enumerate((3000, 40000, 9000, 120000))]
    datafile = site.store(root, 10000001, versions[0])
    site.store(root, 10000002, b"<html>a neighbour</html>")
    sources = []
    for i, v in enumerate(versions):
        path = "%s/v%d.htm" % (site.dir, i)
        with open(path, "wb") as f:
            f.write(v)
        sources.append(path)
    server = Server(karbex, site.ini, "--threads", "2")

    stop = threading.Event()
    stores = [0]

    def writer():
        i = 0
        while not stop.is_set():
            i = (i + 1) % len(sources)
            subprocess.run(command(karbex, "store", datafile, "10000001", sources[i]), check=True,
                           stdout=subprocess.DEVNULL)
            stores[0] += 1

    tags = {}
    seen = set()
    failures = []
    answers = [0]
    lock = threading.Lock()

    def reader():
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        while not stop.is_set():
            conn.request("GET", "/OTHER/10000001.htm")
            resp = conn.getresponse()
            body = resp.read()
            tag = resp.getheader("ETag")
            with lock:
                answers[0] += 1
                if resp.status != 200 or body not in versions:
                    failures.append("status %d, %d bytes: no version" % (resp.status, len(body)))
                    continue
                seen.add(body)
                if tags.setdefault(body, tag) != tag:
                    failures.append("version of %d bytes with two tags" % len(body))

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and (stores[0] < 40 or len(seen) < len(versions)):
        time.sleep(0.1)
    stop.set()
    for t in threads:
        t.join()
    check(not failures, "\n".join(failures[:20]))
    check(len(set(tags.values())) == len(tags), "two versions with one tag")
    check(len(seen) >= 2, "the readers saw %d versions over %d stores" % (len(seen), stores[0]))
    server.stop()
    subprocess.run(command(karbex, "check", datafile), check=True, stdout=subprocess.DEVNULL)
    print("karbex http: %d answers over %d stores, %d versions seen, each whole with its own tag"
          % (answers[0], stores[0], len(seen)))
finally:
    site.remove()
