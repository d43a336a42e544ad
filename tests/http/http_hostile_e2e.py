"""karbex http against hostile requests, sent as raw bytes: paths that climb out, encode
their way out or name a data file or Corvix.Ini, NUL bytes, backslashes, heads too long.
None may get a byte of any file but a document: each gets 400, 404 or 431 with our own
short text, and the server answers a good request afterwards."""
import socket
import sys

from e2e_support import check
from http_site import Server, Site

karbex = sys.argv[1]
site = Site(karbex)
try:
    root = site.root("one")
    secret = b"<html>the one document</html>"
    site.store(root, 10000001, secret)
    # Files a path might reach: Corvix.Ini in the root and beside it, a file beside the documents.
    for path in (root + "Corvix.Ini", root + "OTHER/notes.htm", root + "OTHER/10000001.txt"):
        with open(path, "w") as f:
            f.write("[VIRTUAL_PATH_1]\nPaths=SECRET-MARK\n")
    server = Server(karbex, site.ini)

    def exchange(raw):
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
            # The server may answer and close before it has read all of a head too long.
            try:
                s.sendall(raw)
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            data = b""
            while True:
                try:
                    piece = s.recv(65536)
                except (ConnectionResetError, OSError):
                    break
                if not piece:
                    break
                data += piece
        return data

    def get(target, extra=b""):
        return exchange(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + b"\r\n")

    targets = [
        b"/..", b"/../etc/Corvix.Ini", b"/../one/Corvix.Ini", b"/OTHER/../Corvix.Ini", b"/OTHER/..%2f..%2fCorvix.Ini",
        b"/%2e%2e/Corvix.Ini", b"/OTHER/%2e%2e/Corvix.Ini", b"/OTHER%2f10000001.htm", b"/OTHER/10000001.htm%00",
        b"/OTHER/10000001.htm%00.txt", b"/OTHER\\10000001.htm", b"/..\\..\\Corvix.Ini", b"/OTHER/NORM_1.DAT",
        b"/OTHER/NORM_1.DAT%00/10000001.htm", b"/Corvix.Ini", b"/OTHER/notes.htm", b"/OTHER/10000001.txt",
        b"/OTHER/10000001.htm/..", b"/OTHER/./10000001.htm", b"//etc/passwd", b"/etc/passwd", b"/1/../Corvix.Ini",
        b"http://x/../Corvix.Ini", b"http://x/OTHER/NORM_1.DAT", b"http:/Corvix.Ini", b"file:///etc/passwd",
        b"/OTHER/1000000%31.htm", b"/" + b"A" * 20000, b"/OTHER/" + b"1" * 5000 + b".htm",
    ]
    requests = [get(t) for t in targets]
    requests.append(get(b"/OTHER/10000001.htm", b"X-Long: " + b"y" * 20000 + b"\r\n"))
    requests.append(get(b"/OTHER/10000001.htm", b"".join(b"X-%d: y\r\n" % i for i in range(2000))))
    requests.append(exchange(b"GET /OTHER/10000001.htm\x00 HTTP/1.1\r\nHost: x\r\n\r\n"))
    requests.append(exchange(b"GET /OTHER/\x00/../Corvix.Ini HTTP/1.1\r\nHost: x\r\n\r\n"))
    requests.append(exchange(b"GET /OTHER/10000001.htm HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n"))
    requests.append(exchange(b"\x00\x01\x02 garbage\r\n\r\n"))
    failures = []
    for i, answer in enumerate(requests):
        what = (targets[i] if i < len(targets) else b"request %d" % i)[:60]
        head, _, rest = answer.partition(b"\r\n\r\n")
        status = head.split(b" ")[1] if head.startswith(b"HTTP/1.1 ") else b"none"
        if status not in (b"400", b"404", b"413", b"431"):
            failures.append("%r: status %r" % (what, status))
        if b"SECRET-MARK" in answer or b"KARBEX" in answer or secret in answer or b"root:" in answer:
            failures.append("%r: the answer holds a file's bytes" % what)
        if rest not in (b"", b"Not Found\n", b"Bad Request\n", b"Request Header Fields Too Large\n",
                        b"Payload Too Large\n"):
            failures.append("%r: body %r" % (what, rest[:80]))
    check(not failures, "\n".join(failures))
    good = get(b"/OTHER/10000001.htm")
    check(good.startswith(b"HTTP/1.1 200 ") and good.endswith(secret), "a good request still answered")
    server.stop()
    print("karbex http: %d hostile requests refused without a byte of a file" % len(requests))
finally:
    site.remove()
