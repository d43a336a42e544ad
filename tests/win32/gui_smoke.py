#!/usr/bin/env python3
"""karbexconv.exe under Wine on a real X server with a real tray host (jwm).

--help and --version print to the program's output, an unknown option is refused. In a
fresh Wine prefix that maps a Chinese font: with the command port taken the program
shows its error box and goes on; it starts with only its tray icon; a left double click on
the icon shows the window, minimising puts it back into the tray, a second double click
shows it again; the menu run 操作 > 手工导入 imports the fixture site (data files filled,
loose documents gone, the badly named one left) and the log shows the run's lines; 退出
ends the program and takes the icon away. Screenshots of each stage go to OUTDIR; their
paths are printed.

usage: gui_smoke.py [--wine WINE64] [--version VERSION] KARBEXCONV_EXE WINDOW_PROBE_EXE OUTDIR
"""
import argparse
import ctypes
import ctypes.util
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

TITLE = "Karbex转档器"
ERROR_TITLE = "^karbexconv$"
BIND_FAILED = "Could not bind socket. Address and port are already in use."
PLAIN_START = "开始转换普通文本..."
FIRM_START = "开始转换公司文本..."
SUCCEEDED = "转档成功！"
JWMRC = """<?xml version="1.0"?>
<JWM>
  <Tray x="0" y="-1" height="28" autohide="off">
    <TaskList maxwidth="200"/>
    <Dock/>
  </Tray>
  <Desktops width="1" height="1"/>
  <FocusModel>click</FocusModel>
</JWM>
"""
# Wine draws menus and controls with its own fonts, which have no Chinese glyphs: the
# prefix maps them to WenQuanYi Micro Hei (fonts-wqy-microhei), found through fontconfig.
FONT_REG = """REGEDIT4

[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]
"Tahoma"="WenQuanYi Micro Hei"
"MS Shell Dlg"="WenQuanYi Micro Hei"
"MS Shell Dlg 2"="WenQuanYi Micro Hei"
"MS Sans Serif"="WenQuanYi Micro Hei"
"Microsoft Sans Serif"="WenQuanYi Micro Hei"

[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink]
"Tahoma"=hex(7):77,00,71,00,79,00,2d,00,6d,00,69,00,63,00,72,00,6f,00,68,00,65,00,69,00,2e,00,74,00,74,00,63,00,2c,00,57,00,65,00,6e,00,51,00,75,00,61,00,6e,00,59,00,69,00,20,00,4d,00,69,00,63,00,72,00,6f,00,20,00,48,00,65,00,69,00,00,00,00,00
"""
DOCUMENTS = {
    ("OTHER", "10000001.htm"): b"<html>plain one</html>",
    ("OTHER", "10000002.htm"): b"<html>plain two</html>",
    ("ltd", "20000001.htm"): b"<html>company one</html>",
}
LEFT_ALONE = ("OTHER", "1000000.htm")  # a name part of 7 characters is no document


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


class Desktop:
    """Xvfb (on a display number it picks itself), jwm as the tray host, and a fresh Wine
    prefix with the Chinese font mapped."""

    def __init__(self, workdir, wine):
        self.procs = []
        self.wine = wine
        self.wineserver = os.path.join(os.path.dirname(wine), "wineserver")
        if not os.path.exists(self.wineserver):
            self.wineserver = shutil.which("wineserver") or "wineserver"
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.procs.append(xvfb)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise Failure("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display, WINEPREFIX=os.path.join(workdir, "prefix"),
                        WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d",
                        WINEDEBUG="-all")
        for name in ("WAYLAND_DISPLAY", "WINESERVER"):
            self.env.pop(name, None)
        jwmrc = os.path.join(workdir, "jwmrc")
        with open(jwmrc, "w") as f:
            f.write(JWMRC)
        self.procs.append(subprocess.Popen(["jwm", "-f", jwmrc], env=self.env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for("the tray host", lambda: "window id" in self.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False))
        # One server for the whole test, so that each start does not pay for a new one.
        # Started first, with no pipe of ours: it outlives the commands run below, and
        # a pipe it held would keep them from ending.
        self.procs.append(self.background([self.wineserver, "-p"]))
        self.call([wine, "wineboot", "-i"], timeout=300)
        reg = os.path.join(workdir, "fonts.reg")
        with open(reg, "w") as f:
            f.write(FONT_REG)
        self.call([wine, "regedit", "/S", reg], timeout=120)

    def background(self, args, log=None):
        """Starts a program whose output goes to the file log (or nowhere)."""
        out = open(log, "ab") if log else subprocess.DEVNULL
        try:
            return subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT)
        finally:
            if log:
                out.close()

    def call(self, args, timeout):
        """Runs a Wine command that may leave Wine's services behind it: waited for by
        its end, not by the end of its output."""
        code = subprocess.run(args, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout).returncode
        if code != 0:
            raise Failure(" ".join(args) + ": exit %d" % code)

    def run(self, args, check=True, timeout=60):
        r = subprocess.run(args, env=self.env, capture_output=True, timeout=timeout)
        out = r.stdout.decode("utf-8", errors="replace")
        if check and r.returncode != 0:
            raise Failure(" ".join(args) + ": exit %d: %s" % (r.returncode, r.stderr.decode(errors="replace")))
        return out

    def search(self, *args):
        return self.run(["xdotool", "search"] + list(args), check=False).split()

    def info(self, window):
        return self.run(["xwininfo", "-id", window], check=False)

    def parent(self, window):
        for line in self.run(["xwininfo", "-children", "-id", window], check=False).splitlines():
            line = line.strip()
            if line.startswith("Parent window id:"):
                return line.split()[3]
        return None

    def root(self):
        for line in self.run(["xwininfo", "-root"]).splitlines():
            if "Window id:" in line:
                return line.split("Window id:")[1].split()[0]
        raise Failure("no root window")

    def keys_down(self):
        """The keycodes the X server holds pressed (XQueryKeymap through libX11)."""
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char * 32]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        display = x11.XOpenDisplay(self.display.encode())
        if not display:
            raise Failure("cannot open display " + self.display)
        try:
            keymap = (ctypes.c_char * 32)()
            x11.XQueryKeymap(display, keymap)
            bits = bytes(keymap)
        finally:
            x11.XCloseDisplay(display)
        return [code for code in range(256) if bits[code // 8] & (1 << (code % 8))]

    def screenshot(self, path):
        self.run(["import", "-display", self.display, "-window", "root", path])
        return path

    def close(self):
        try:
            self.run([self.wineserver, "-k"], check=False, timeout=60)
        except subprocess.TimeoutExpired:
            pass
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()


def windows_path(path):
    """The Wine path of a Unix path (drive Z: is the Unix root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", default=os.environ.get("KARBEX_WINE", "/usr/lib/wine/wine64"))
    parser.add_argument("--version", dest="version", help="the version --version must print")
    parser.add_argument("exe")
    parser.add_argument("probe")
    parser.add_argument("outdir")
    args = parser.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="karbexconv-win32-")
    desktop = None
    program = None
    program_log = None
    holder = None
    shots = []
    try:
        # The program reads <its folder>\..\etc\Corvix.Ini: a tree of its own.
        for folder in ("bin", "etc", "site/OTHER", "site/ltd"):
            os.makedirs(os.path.join(work, folder))
        exe = os.path.join(work, "bin", "karbexconv.exe")
        shutil.copy(args.exe, exe)
        for (folder, name), data in DOCUMENTS.items():
            with open(os.path.join(work, "site", folder, name), "wb") as f:
                f.write(data)
        with open(os.path.join(work, "site", *LEFT_ALONE), "wb") as f:
            f.write(b"<html>not a document</html>")
        with open(os.path.join(work, "etc", "Corvix.Ini"), "w", newline="\r\n") as f:
            f.write("[VIRTUAL_PATH_1]\nPaths=%s\\\n" % windows_path(os.path.join(work, "site")))

        desktop = Desktop(work, args.wine)
        root = desktop.root()

        # The window program prints its help and version to what its output is, and
        # refuses an option it does not know; none of them opens a window.
        def options(*arguments):
            r = subprocess.run([args.wine, exe] + list(arguments), env=desktop.env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=120)
            return r.returncode, r.stdout.decode("utf-8", errors="replace"), r.stderr.decode("utf-8", errors="replace")

        code, out, _ = options("--version")
        if code != 0 or (args.version and out != "karbexconv %s\n" % args.version) or not out.startswith("karbexconv "):
            raise Failure("--version: exit %d, %r" % (code, out))
        code, out, _ = options("--help")
        if code != 0 or not out.startswith("Usage: karbexconv") or "karbex serve" not in out or "手工导入" not in out:
            raise Failure("--help: exit %d, %r" % (code, out))
        code, out, err = options("--no-such-option")
        if code != 2 or "unknown option --no-such-option" not in err or out:
            raise Failure("an unknown option: exit %d, stdout %r, stderr %r" % (code, out, err))

        def probe():
            out = desktop.run([args.wine, args.probe], check=False)
            values = {}
            if "log=" in out:
                head, log = out.split("log=", 1)
                values["log"] = log.rstrip("\n")
            else:
                head = out
            for line in head.splitlines():
                if "=" in line:
                    key, value = line.split("=", 1)
                    values[key] = value
            return values

        def tray_icons():
            # Wine's tray icons are windows of its explorer that the tray host has taken
            # in (their parent is not the root window).
            found = []
            for w in desktop.search("--class", "explorer.exe"):
                p = desktop.parent(w)
                if p and p != root and "Map State: IsViewable" in desktop.info(w):
                    found.append(w)
            return found

        def shown():
            return desktop.search("--onlyvisible", "--name", TITLE)

        # The command port is taken: the error box tells so, and the program goes on.
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Bound even while an earlier connection to the port lingers in TIME_WAIT, which
        # the program's own socket would not mind; a listener still keeps it out.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            holder.bind(("0.0.0.0", 3077))
            holder.listen(1)
        except OSError:
            holder.close()
            holder = None  # another program holds it: the box comes all the same
        # The program's output goes to a file: Wine's own helpers that it starts keep
        # its handles open after it has gone.
        program_log = os.path.join(work, "karbexconv.log")
        program = desktop.background([args.wine, exe], log=program_log)
        box = wait_for("the error box for the taken port",
                       lambda: desktop.search("--onlyvisible", "--name", ERROR_TITLE))
        shots.append(desktop.screenshot(os.path.join(args.outdir, "karbexconv-win32-1-port-taken.png")))

        def answer_box():
            boxes = desktop.search("--onlyvisible", "--name", ERROR_TITLE)
            if not boxes:
                return True
            for w in boxes:
                # Return as typed on the keyboard, to the window that has the focus. Not
                # with --window: xdotool then picks its way per key event by where the
                # focus is, so the press reaches the box by XTEST, the box closes on it,
                # and the release goes by XSendEvent to the closed box; the server keeps
                # Return held down and its repeats close every menu the test opens.
                desktop.run(["xdotool", "windowactivate", "--sync", w], check=False)
                desktop.run(["xdotool", "key", "Return"], check=False)
            return False

        wait_for("the error box to close on Return", answer_box)
        # A key left held down would type into the window from here on.
        wait_for("every key released after the box", lambda: not desktop.keys_down(), limit=20)
        del box
        if holder:
            holder.close()
            holder = None

        # In the tray only.
        icon = wait_for("the tray icon to dock", lambda: (tray_icons() or [None])[0])
        state = wait_for("the window's first log line", lambda: probe().get("log"))
        if shown() or probe().get("visible") != "0":
            raise Failure("the window is visible at start; only the tray icon should be")
        first = probe()
        # The system's words, then the line's own "; " (no stray full stop before it), then
        # the configuration as Windows writes a path.
        if ("not listening on port 3077: " + BIND_FAILED.rstrip(".") + "; configuration ") not in first["log"] \
                or "/" in first["log"].split("; configuration ", 1)[1]:
            raise Failure("the first log line does not tell why there is no command server: %r" % first["log"])
        if first.get("client") != "352x314":
            raise Failure("client area %s, not 352x314" % first.get("client"))
        if first.get("caption") != TITLE:
            raise Failure("caption %r" % first.get("caption"))
        del state
        shots.append(desktop.screenshot(os.path.join(args.outdir, "karbexconv-win32-2-tray.png")))

        def double_click_icon():
            desktop.run(["xdotool", "mousemove", "--window", icon, "8", "8"])
            desktop.run(["xdotool", "click", "--repeat", "2", "--delay", "80", "1"])

        double_click_icon()
        window = wait_for("the window after a double click on the icon", shown)[0]
        if probe().get("visible") != "1":
            raise Failure("the window shows on the screen but is not visible to Windows")

        # Minimising puts it back into the tray only.
        desktop.run(["xdotool", "windowminimize", window])
        wait_for("the window to leave the screen when minimised",
                 lambda: not shown() and probe().get("visible") == "0")
        if not tray_icons():
            raise Failure("the tray icon went away with the window")
        double_click_icon()
        window = wait_for("the window after a second double click", shown)[0]

        def open_menu():
            # A click on the menu bar's first title, at the top left of the client's X
            # window (Wine draws the menu bar there; the frame is the window manager's).
            desktop.run(["xdotool", "windowactivate", "--sync", window], check=False)
            desktop.run(["xdotool", "mousemove", "--window", window, "15", "8"])
            desktop.run(["xdotool", "click", "1"])
            wait_for("the menu to open on a click on its title", lambda: probe().get("menu_open") == "1")

        # The manual run: "手工导入" is the first item.
        open_menu()
        shots.append(desktop.screenshot(os.path.join(args.outdir, "karbexconv-win32-3-menu.png")))
        desktop.run(["xdotool", "key", "Down", "Return"])

        def site(*parts):
            return os.path.join(work, "site", *parts)

        def imported():
            return not any(os.path.exists(site(folder, name)) for folder, name in DOCUMENTS)

        wait_for("the menu run to import the documents", imported)
        log = wait_for("the run's closing line in the log",
                       lambda: (lambda v: v.get("log") if SUCCEEDED in v.get("log", "") else None)(probe()))
        for folder, data_file in (("OTHER", "NORM_1.DAT"), ("ltd", "FIRM_1.DAT")):
            with open(site(folder, data_file), "rb") as f:
                stored = f.read()
            for (doc_folder, name), data in DOCUMENTS.items():
                if doc_folder == folder and data not in stored:
                    raise Failure("%s does not hold the bytes of %s" % (data_file, name))
        if not os.path.exists(site(*LEFT_ALONE)):
            raise Failure("the run took %s, whose name part is not 8 characters" % LEFT_ALONE[1])
        lines = log.split("\n")
        stamped = re.compile(r"^\[[^\]]+\] ")
        if not all(stamped.match(line) for line in lines):
            raise Failure("a log line without its time stamp: %r" % lines)
        texts = [stamped.sub("", line) for line in lines]
        run_lines = texts[texts.index(PLAIN_START):] if PLAIN_START in texts else []
        if run_lines[:1] != [PLAIN_START] or FIRM_START not in run_lines or run_lines[-1] != SUCCEEDED \
                or run_lines.index(FIRM_START) > run_lines.index(SUCCEEDED):
            raise Failure("the run's lines are not the two start lines and the closing line: %r" % texts)
        after = wait_for("the progress bar emptied at the run's end",
                         lambda: (lambda v: v if v.get("progress_text") == "0%" else None)(probe()))
        if after.get("progress_pos") != "0":
            raise Failure("the bar shows %s parts after the run" % after.get("progress_pos"))
        time.sleep(0.5)  # let the window paint the run's lines before the picture
        shots.append(desktop.screenshot(os.path.join(args.outdir, "karbexconv-win32-4-after-run.png")))

        # "退出" is the last item.
        open_menu()
        desktop.run(["xdotool", "key", "Up", "Return"])
        try:
            code = program.wait(60)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end after 退出")
        if code != 0:
            raise Failure("exit code %d after 退出" % code)
        wait_for("the tray icon to go with the program", lambda: not tray_icons(), limit=20)
        for shot in shots:
            print("screenshot:", shot)
        print("ok: error box for the taken port, tray start, double click, minimise, menu run, 退出")
        return 0
    except (Failure, subprocess.TimeoutExpired) as e:
        if desktop:
            try:
                print("screenshot:", desktop.screenshot(os.path.join(args.outdir, "karbexconv-win32-failure.png")))
            except (Failure, subprocess.TimeoutExpired):
                pass
        print("FAIL:", e)
        if program and program.poll() is None:
            program.kill()
        if program and program_log:
            with open(program_log, "rb") as f:
                print(f.read().decode(errors="replace")[-4000:])
        return 1
    finally:
        if holder:
            holder.close()
        if program and program.poll() is None:
            program.kill()
            program.wait()
        if desktop:
            desktop.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
