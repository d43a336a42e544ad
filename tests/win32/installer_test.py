#!/usr/bin/env python3
"""The Windows installer, made with CPack's NSIS generator and run under Wine.

In a fresh Wine prefix: a silent install puts the three programs under Program Files\\Karbex\\bin,
etc\\Corvix.Ini (from the sample) beside it, the Start-menu and Startup shortcuts and the
uninstall entry; the installed karbexconv.exe starts, answers on the command port and ends
cleanly when asked to close; a silent uninstall removes all of it. A second install whose
Corvix.Ini the operator then edits keeps that file through an upgrade and through the
uninstall, which removes everything else.

usage: installer_test.py [--wine WINE64] CPACK CPACK_CONFIG OUTDIR
"""
import argparse
import glob
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PROGRAMS = ("karbexconv.exe", "dbprep.exe", "karbex.exe")
SHORTCUT = "Karbex converter.lnk"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Karbex"


class Failure(Exception):
    pass


def wait_for(what, probe, limit=60.0):
    """Polls probe() until it returns something true; the limit only guards a hang."""
    end = time.monotonic() + limit
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("gave up waiting for: " + what)
        time.sleep(0.2)


class Wine:
    def __init__(self, wine, prefix):
        self.wine = wine
        self.prefix = prefix
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                        # No Mono or Gecko questions, no debugger on a crash, and no menu
                        # entries written into the desktop of the user running the test.
                        WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d")
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)

    def call(self, args, timeout=300, check=True):
        """Runs a Wine command, waited for by its end (not by its output's, which Wine's
        services left behind would hold open)."""
        with tempfile.TemporaryFile() as out:
            code = subprocess.run([self.wine] + args, env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT, timeout=timeout).returncode
            out.seek(0)
            text = out.read().decode("utf-8", errors="replace")
        if check and code != 0:
            raise Failure("%s: exit %d: %s" % (" ".join(args), code, text[-2000:]))
        return code, text

    def server(self, option):
        wineserver = os.path.join(os.path.dirname(self.wine), "wineserver")
        subprocess.run([wineserver if os.path.exists(wineserver) else "wineserver", option], env=self.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def start(self, args, log):
        with open(log, "ab") as out:
            return subprocess.Popen([self.wine] + args, env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT)

    def unix(self, *parts):
        return os.path.join(self.prefix, "drive_c", *parts)


def greeting(port=3077):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.settimeout(5)
            data = b""
            while b"\n" not in data:
                chunk = s.recv(256)
                if not chunk:
                    break
                data += chunk
            return data
    except OSError:
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", default=os.environ.get("KARBEX_WINE", "/usr/lib/wine/wine64"))
    parser.add_argument("cpack")
    parser.add_argument("config")
    parser.add_argument("outdir")
    args = parser.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="karbex-installer-")
    wine = Wine(args.wine, os.path.join(work, "prefix"))
    program = None
    try:
        # Make the installer from the build.
        made = subprocess.run([args.cpack, "--config", args.config, "-G", "NSIS", "-B", args.outdir],
                              capture_output=True, text=True, timeout=600)
        installers = sorted(glob.glob(os.path.join(args.outdir, "Karbex-*.exe")), key=os.path.getmtime)
        if made.returncode != 0 or not installers:
            raise Failure("cpack made no installer: %s%s" % (made.stdout[-3000:], made.stderr[-3000:]))
        installer = installers[-1]
        print("installer:", installer)

        wine.call(["wineboot", "-i"])
        # Windows for the program but no screen: Wine's null graphics driver.
        wine.call(["reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Graphics", "/d", "null", "/f"])
        # The desktop process that wineboot started has no driver; the next one takes the
        # null driver once this server has gone.
        wine.server("-w")

        home = wine.unix("Program Files", "Karbex")
        ini = os.path.join(home, "etc", "Corvix.Ini")

        def shortcuts():
            return sorted(os.path.relpath(p, wine.unix()) for p in
                          glob.glob(wine.unix("**", SHORTCUT), recursive=True))

        def registered():
            return wine.call(["reg", "query", UNINSTALL_KEY], check=False)[0] == 0

        def install():
            wine.call([installer, "/S"])

        def uninstall():
            # The uninstaller copies itself away and runs from there: wait for its work.
            wine.call([os.path.join(home, "Uninstall.exe"), "/S"])
            wait_for("the uninstaller to remove the programs",
                     lambda: not any(os.path.exists(os.path.join(home, "bin", p)) for p in PROGRAMS)
                     and not os.path.exists(os.path.join(home, "Uninstall.exe")) and not registered())

        # A first install.
        install()
        for name in PROGRAMS:
            if not os.path.isfile(os.path.join(home, "bin", name)):
                raise Failure("not installed: bin\\" + name)
            # The installed programs are stripped: no debugging sections left.
            with open(os.path.join(home, "bin", name), "rb") as f:
                if b".debug_info" in f.read():
                    raise Failure("bin\\" + name + " still holds its debugging information")
        with open(os.path.join(home, "etc", "Corvix.Ini.sample"), "rb") as f:
            sample = f.read()
        # Notepad's line ends: every LF follows a CR.
        if sample.count(b"\n") == 0 or sample.count(b"\n") != sample.count(b"\r\n"):
            raise Failure("etc\\Corvix.Ini.sample has line ends other than CR LF")
        with open(ini, "rb") as f:
            if f.read() != sample:
                raise Failure("etc\\Corvix.Ini is not the sample after a first install")
        links = shortcuts()
        if len(links) != 2 or not any("StartUp" in p or "Startup" in p for p in links):
            raise Failure("expected a Start-menu and a Startup shortcut, found %r" % links)
        if not registered():
            raise Failure("no uninstall entry " + UNINSTALL_KEY)

        # The installed converter starts, serves the command port and closes when asked.
        log = os.path.join(work, "karbexconv.log")
        program = wine.start([os.path.join(home, "bin", "karbexconv.exe")], log)
        hello = wait_for("the installed karbexconv.exe to answer on port 3077", greeting)
        if not hello.startswith(b"220 "):
            raise Failure("the command port greets with %r" % hello)
        time.sleep(1)
        if program.poll() is not None:
            raise Failure("karbexconv.exe ended by itself with %d" % program.returncode)
        wine.call(["taskkill", "/im", "karbexconv.exe"], check=False)
        try:
            code = program.wait(60)
        except subprocess.TimeoutExpired:
            raise Failure("karbexconv.exe did not end when asked to close")
        if code != 0:
            raise Failure("karbexconv.exe ended with %d when asked to close" % code)

        # Uninstalled with an unchanged Corvix.Ini: nothing is left.
        uninstall()
        left = [os.path.relpath(os.path.join(d, f), home) for d, _, fs in os.walk(home) for f in fs]
        if os.path.exists(home) or shortcuts():
            raise Failure("left after uninstall: %r %r" % (left, shortcuts()))

        # The operator's Corvix.Ini survives an upgrade and the uninstall.
        install()
        mine = sample.replace(b"Paths=\r\n", b"Paths=D:\\site\\\r\n").replace(b"Paths=\n", b"Paths=D:\\site\\\n")
        if mine == sample:
            raise Failure("the sample has no empty Paths= line to change")
        with open(ini, "wb") as f:
            f.write(mine)
        install()
        with open(ini, "rb") as f:
            if f.read() != mine:
                raise Failure("an upgrade replaced the operator's Corvix.Ini")
        uninstall()
        left = sorted(os.path.relpath(os.path.join(d, f), home) for d, _, fs in os.walk(home) for f in fs)
        if left != [os.path.join("etc", "Corvix.Ini")]:
            raise Failure("after uninstall, expected only the changed etc\\Corvix.Ini, found %r" % left)
        if shortcuts() or registered():
            raise Failure("shortcuts %r or the uninstall entry left after uninstall" % shortcuts())
        print("ok: silent install, installed converter on port 3077 and closed, uninstall; "
              "the operator's Corvix.Ini kept through upgrade and uninstall")
        return 0
    except (Failure, subprocess.TimeoutExpired) as e:
        print("FAIL:", e)
        log = os.path.join(work, "karbexconv.log")
        if os.path.exists(log):
            with open(log, "rb") as f:
                print("karbexconv.exe said:", f.read().decode(errors="replace")[-3000:])
        return 1
    finally:
        if program and program.poll() is None:
            program.kill()
            program.wait()
        wine.server("-k")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
