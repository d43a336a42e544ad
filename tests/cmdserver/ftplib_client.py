#!/usr/bin/env python3
"""Drives the test server with Python's standard ftplib, a client written elsewhere."""
import ftplib
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import command  # noqa: E402

REFUSAL = '530 "nobody" 代码/口令不正确，或用户已过期！'


def main():
    server = subprocess.Popen(command(sys.argv[1], "--port", "0", "--watch-stdin"), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        first = server.stdout.readline().split()
        assert first[0] == "PORT", first
        port = int(first[1])

        ftp = ftplib.FTP(encoding="gbk")
        ftp.connect("127.0.0.1", port)
        assert ftp.getwelcome().startswith("220 "), ftp.getwelcome()
        assert ftp.login("test", "test") == "230 User test logged in."
        assert ftp.sendcmd("XMKD COUNT") == "257 1"
        assert ftp.sendcmd("xmkd who") == "257 test"
        assert ftp.sendcmd("MKD import now") == "257 done IMPORT"
        assert ftp.quit() == "221 bye"

        refused = ftplib.FTP(encoding="gbk")
        refused.connect("127.0.0.1", port)
        try:
            refused.login("nobody", "wrong")
            raise AssertionError("login accepted")
        except ftplib.error_perm as e:
            assert str(e) == REFUSAL, repr(str(e))
        refused.close()
    finally:
        server.stdin.close()
        server.wait(timeout=30)
    assert server.returncode == 0, server.returncode
    print("ftplib client: ok")


if __name__ == "__main__":
    main()
