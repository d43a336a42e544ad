#!/usr/bin/env python3
"""karbexconv under a real X server with a real tray host (jwm).

The program must start with only its tray icon; a second start must bring its window to
the front, say so on stdout and end; the window must come back on a left double click on
the icon and by the icon's right-click menu, go back to the tray when minimised, be docked
again when the tray host restarts, run an import from its menu and from the icon's menu,
show a run's progress in the icon's tip, write and remove the user's autostart entry from
the icon's menu, and end by the icon's menu item "退出". Screenshots of each stage go to
the output directory.

usage: tray_e2e.py KARBEXCONV OUTDIR
"""
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import time

TITLE = "转档器"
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


class Failure(Exception):
    pass


def wait_for(what, probe, limit=30.0):
    """Polls probe() until it returns something true; the limit only guards a hang."""
    end = time.monotonic() + limit
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("gave up waiting for: " + what)
        time.sleep(0.1)


class Desktop:
    def __init__(self, workdir):
        self.workdir = workdir
        self.procs = []
        read_end, write_end = os.pipe()
        # Xvfb picks a free display number itself and tells it through the pipe.
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24",
             "-nolisten", "tcp"],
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
        # A private runtime folder: the program's one-per-user lock lives there, away from
        # a converter the user may have running.
        runtime = os.path.join(workdir, "runtime")
        os.makedirs(runtime, mode=0o700)
        # A private config folder too: the autostart entry goes there.
        self.env = dict(os.environ, DISPLAY=self.display, QT_QPA_PLATFORM="xcb",
                        XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(workdir, "config"))
        self.env.pop("WAYLAND_DISPLAY", None)
        self.jwmrc = os.path.join(workdir, "jwmrc")
        with open(self.jwmrc, "w") as f:
            f.write(JWMRC)
        self.jwm = None

    def start_tray_host(self):
        self.jwm = subprocess.Popen(["jwm", "-f", self.jwmrc], env=self.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(self.jwm)
        # The tray host owns the tray selection once it is up.
        wait_for("the tray host", lambda: self.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False).find("window id") >= 0)

    def stop_tray_host(self):
        self.jwm.terminate()
        self.jwm.wait()

    def run(self, args, check=True):
        r = subprocess.run(args, env=self.env, capture_output=True, text=True)
        if check and r.returncode != 0:
            raise Failure(" ".join(args) + ": " + r.stderr)
        return r.stdout

    def search(self, *args):
        r = subprocess.run(["xdotool", "search"] + list(args), env=self.env,
                           capture_output=True, text=True)
        return [w for w in r.stdout.split()]

    def parent(self, window):
        out = self.run(["xwininfo", "-children", "-id", window], check=False)
        for line in out.splitlines():
            line = line.strip()
            if line.startswith("Parent window id:"):
                return line.split()[3]
        return None

    def root(self):
        out = self.run(["xwininfo", "-root"])
        for line in out.splitlines():
            if "Window id:" in line:
                return line.split("Window id:")[1].split()[0]
        raise Failure("no root window")

    def height(self, window):
        out = self.run(["xwininfo", "-id", window], check=False)
        for line in out.splitlines():
            if line.strip().startswith("Height:"):
                return int(line.split()[1])
        return 0

    def screenshot(self, path):
        self.run(["import", "-display", self.display, "-window", "root", path])

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()


def main():
    binary, outdir = sys.argv[1], sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="karbexconv-tray-")
    desktop = Desktop(work)
    program = None
    try:
        # The program reads <its dir>/../etc/Corvix.Ini: give it a tree of its own.
        os.makedirs(os.path.join(work, "bin"))
        os.makedirs(os.path.join(work, "etc"))
        os.makedirs(os.path.join(work, "site", "OTHER"))
        # A second root, whose folder the test holds locked to keep a run under way.
        held_folder = os.path.join(work, "site2", "OTHER")
        os.makedirs(held_folder)
        exe = os.path.join(work, "bin", "karbexconv")
        shutil.copy(binary, exe)

        def document(number):
            path = os.path.join(work, "site", "OTHER", "%d.htm" % number)
            with open(path, "wb") as f:
                f.write(b"<html>%d</html>" % number)
            return path

        document(10000001)
        with open(os.path.join(held_folder, "10000004.htm"), "wb") as f:
            f.write(b"<html>held</html>")
        with open(os.path.join(work, "etc", "Corvix.Ini"), "w") as f:
            f.write("[VIRTUAL_PATH_1]\nPaths=%s/site/,%s/site2/\n" % (work, work))

        desktop.start_tray_host()
        program = subprocess.Popen([exe], env=desktop.env, cwd=work,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        root = desktop.root()

        def tray_icon():
            # The icon's window has no name; it is the program's window that the tray
            # host has taken in (its parent is not the root window).
            for w in desktop.search("--class", "karbexconv"):
                p = desktop.parent(w)
                if p and p != root and not desktop.search("--name", TITLE).count(w):
                    geometry = desktop.run(["xwininfo", "-id", w], check=False)
                    if "Map State: IsViewable" in geometry:
                        return w
            return None

        icon = wait_for("the tray icon to dock", tray_icon)
        if desktop.search("--onlyvisible", "--name", TITLE):
            raise Failure("the window is visible at start; only the tray icon should be")
        desktop.screenshot(os.path.join(outdir, "karbexconv-1-tray.png"))

        # A second start brings the first one's window to the front, says so on stdout and
        # ends with 0, leaving the first one running.
        second = subprocess.run([exe], env=desktop.env, cwd=work, capture_output=True, timeout=60)
        said = second.stdout.decode(errors="replace")
        if second.returncode != 0 or "its window is brought to the front" not in said:
            raise Failure("second start: exit %d, stdout %r, stderr %r"
                          % (second.returncode, said, second.stderr.decode(errors="replace")))
        if "(process %d)" % program.pid not in said:
            raise Failure("the second start does not name the first one's process: %r" % said)
        window = wait_for("the window brought to the front by the second start",
                          lambda: desktop.search("--onlyvisible", "--name", TITLE))[0]
        desktop.screenshot(os.path.join(outdir, "karbexconv-1b-second-start.png"))
        if program.poll() is not None:
            raise Failure("the first converter ended at the second start")
        desktop.run(["xdotool", "windowminimize", window])
        wait_for("the window to go back to the tray",
                 lambda: not desktop.search("--onlyvisible", "--name", TITLE))

        # The tray host goes away and comes back: the icon is docked again.
        desktop.stop_tray_host()
        wait_for("the icon to leave the dead tray", lambda: tray_icon() is None)
        desktop.start_tray_host()
        icon = wait_for("the icon to dock in the new tray", tray_icon)

        def double_click_icon():
            desktop.run(["xdotool", "mousemove", "--window", icon, "8", "8"])
            desktop.run(["xdotool", "click", "--repeat", "2", "--delay", "60", "1"])

        double_click_icon()
        shown = wait_for("the window after a double click",
                         lambda: desktop.search("--onlyvisible", "--name", TITLE))
        window = shown[0]

        # Minimising puts it back into the tray only.
        desktop.run(["xdotool", "windowminimize", window])
        wait_for("the window to leave the screen when minimised",
                 lambda: not desktop.search("--onlyvisible", "--name", TITLE))
        double_click_icon()
        window = wait_for("the window after a second double click",
                          lambda: desktop.search("--onlyvisible", "--name", TITLE))[0]

        def open_menu():
            desktop.run(["xdotool", "mousemove", "--window", window, "20", "10"])
            desktop.run(["xdotool", "click", "1"])
            wait_for("the menu to open",
                     lambda: len(desktop.search("--onlyvisible", "--class", "karbexconv")) >= 3)

        # The icon's own menu, by a right click: 显示窗口, 手工导入, 登录时启动, 退出.
        desktop.run(["xdotool", "windowminimize", window])
        wait_for("the window to go back to the tray",
                 lambda: not desktop.search("--onlyvisible", "--name", TITLE))

        def tray_menu(keys):
            # Away first, so that no tip of the icon lies under the pointer to take the click.
            desktop.run(["xdotool", "mousemove", "0", "0"])
            shown_before = set(desktop.search("--onlyvisible", "--class", "karbexconv"))

            def menu():
                # A new window as tall as four items at least: the menu, not a tip.
                return [w for w in set(desktop.search("--onlyvisible", "--class", "karbexconv")) - shown_before
                        if desktop.height(w) >= 60]

            def click():
                if menu():
                    return True
                desktop.run(["xdotool", "mousemove", "--window", icon, "8", "8"])
                desktop.run(["xdotool", "click", "3"])
                try:
                    wait_for("", menu, limit=3.0)
                    return True
                except Failure:
                    desktop.run(["xdotool", "mousemove", "0", "0"])
                    return False

            wait_for("the icon's menu to open", click)
            desktop.screenshot(os.path.join(outdir, "karbexconv-2b-tray-menu.png"))
            desktop.run(["xdotool", "key"] + keys)

        tray_menu(["Down", "Return"])  # 显示窗口
        window = wait_for("the window shown by the icon's menu",
                          lambda: desktop.search("--onlyvisible", "--name", TITLE))[0]
        desktop.run(["xdotool", "windowminimize", window])
        wait_for("the window to go back to the tray",
                 lambda: not desktop.search("--onlyvisible", "--name", TITLE))

        # 登录时启动 writes the user's entry, with this program as what it starts, and
        # removes it again.
        entry = os.path.join(work, "config", "autostart", "karbexconv.desktop")
        tray_menu(["Down", "Down", "Down", "Return"])
        wait_for("the autostart entry", lambda: os.path.exists(entry))
        with open(entry, encoding="utf-8") as f:
            lines = f.read().splitlines()
        if "Exec=" + exe not in lines or lines[0] != "[Desktop Entry]":
            raise Failure("the autostart entry: %r" % lines)
        tray_menu(["Down", "Down", "Down", "Return"])
        wait_for("the autostart entry to go", lambda: not os.path.exists(entry))

        # The tip names the program; while a run goes on it tells how far the run is. The
        # run is kept under way by the second root's folder, held by this test as another
        # import run would hold it.
        def tip_height():
            desktop.run(["xdotool", "mousemove", "0", "0"])
            time.sleep(0.3)
            shown_before = set(desktop.search("--onlyvisible", "--class", "karbexconv"))
            desktop.run(["xdotool", "mousemove", "--window", icon, "8", "8"])
            desktop.run(["xdotool", "mousemove_relative", "1", "1"])
            tip = wait_for("the icon's tip",
                           lambda: list(set(desktop.search("--onlyvisible", "--class", "karbexconv"))
                                        - shown_before))
            return desktop.height(tip[0])

        idle_tip = tip_height()
        document(10000002)
        held = os.open(held_folder, os.O_RDONLY)
        try:
            fcntl.flock(held, fcntl.LOCK_EX)
            tray_menu(["Down", "Down", "Return"])  # 手工导入
            wait_for("the run to store the document and wait for the held folder",
                     lambda: not os.path.exists(os.path.join(work, "site", "OTHER", "10000002.htm")))
            time.sleep(0.5)
            running_tip = tip_height()
            desktop.screenshot(os.path.join(outdir, "karbexconv-2c-tip-during-run.png"))
            if running_tip <= idle_tip:
                raise Failure("the tip during a run is no taller than the idle one (%d, %d): no progress line"
                              % (running_tip, idle_tip))
        finally:
            os.close(held)
        desktop.run(["xdotool", "mousemove", "0", "0"])
        time.sleep(1.0)  # the run ends once the folder is let go
        if tip_height() != idle_tip:
            raise Failure("the tip after the run still shows a run")

        double_click_icon()
        window = wait_for("the window after a double click",
                          lambda: desktop.search("--onlyvisible", "--name", TITLE))[0]

        # The manual run from the menu: "手工导入" is the first item.
        document(10000003)
        open_menu()
        desktop.screenshot(os.path.join(outdir, "karbexconv-2-menu.png"))
        desktop.run(["xdotool", "key", "Down", "Return"])
        wait_for("the manual run to store the document",
                 lambda: not os.path.exists(os.path.join(work, "site", "OTHER", "10000003.htm")))
        time.sleep(0.5)  # let the window paint the run's lines before the picture
        desktop.screenshot(os.path.join(outdir, "karbexconv-3-after-run.png"))

        # "退出", the last item of the icon's menu.
        tray_menu(["Up", "Return"])
        try:
            code = program.wait(30)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end after 退出")
        if code != 0:
            raise Failure("exit code %d" % code)
        if tray_icon() is not None:
            raise Failure("the tray icon is still there after exit")
        print("ok: tray start, second start, re-dock, double click, minimise, the icon's menu, "
              "autostart, the tip during a run, menu runs, exit")
        return 0
    except Failure as e:
        try:
            desktop.screenshot(os.path.join(outdir, "karbexconv-failure.png"))
        except Failure:
            pass
        print("FAIL:", e)
        if program and program.poll() is None:
            program.kill()
        if program:
            print(program.communicate()[0].decode(errors="replace"))
        return 1
    finally:
        for p in (program,):
            if p and p.poll() is None:
                p.kill()
                p.wait()
        desktop.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
