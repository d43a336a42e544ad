#!/usr/bin/env python3
"""The Debian package, built by CPack: lintian finds no error and no warning in it;
unpacked into a scratch root, the installed programs run and find their configuration
through <prefix>/etc (a link to /etc/karbex) whether started by their own path or by their
link in /usr/bin; the links, man pages, completion, units and desktop entry are where the
system looks and work; the maintainer scripts make and take the right users and leave the
units alone (run against stand-ins for the commands that change the system); and dpkg
installs it into a scratch root, upgrades it over itself keeping a changed Corvix.Ini,
removes and purges it (as root; no running systemd needed).

usage: package_test.py CPACK_CONFIG PREFIX VERSION_LINE HAS_HTTP
  HAS_HTTP: 1 when karbex is built with its http command
"""
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def read(path):
    """A text file's content, or None when it is not there."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def run(args, **kw):
    kw.setdefault("timeout", 120)
    return subprocess.run(args, capture_output=True, **kw)


# Stand-ins for what the maintainer scripts call to change the system: each logs its
# command line; users live in a list file (getent answers from it, adduser and deluser
# change it); systemctl says that no unit is active, deb-systemd-helper that no unit was
# ever enabled; dpkg-statoverride keeps its one override in a file; install makes its
# folders without the owner, who does not exist here.
STAND_IN = r"""#!/bin/sh
name=$(basename "$0")
echo "$name $*" >> "$STAND_IN_LOG"
for last; do :; done
case $name in
  getent) grep -qx "$2" "$STAND_IN_USERS" ;;
  adduser) echo "$last" >> "$STAND_IN_USERS" ;;
  deluser) grep -vx "$last" "$STAND_IN_USERS" > "$STAND_IN_USERS.new"; mv "$STAND_IN_USERS.new" "$STAND_IN_USERS" ;;
  systemctl) if [ "$1" = is-active ]; then exit 3; fi ;;
  deb-systemd-helper) case "$*" in *was-enabled* | *debian-installed*) exit 1 ;; esac ;;
  dpkg-statoverride)
    case $1 in
      --list) [ -s "$STAND_IN_USERS.override" ] ;;
      --update) echo "$*" > "$STAND_IN_USERS.override" ;;
      --remove) : > "$STAND_IN_USERS.override" ;;
    esac ;;
  install)
    args=""
    while [ $# -gt 0 ]; do
      case $1 in -o | -g) shift 2 ;; *) args="$args '$1'"; shift ;; esac
    done
    eval "/usr/bin/install $args" ;;
esac
"""
STAND_IN_NAMES = ("getent", "adduser", "deluser", "delgroup", "systemctl", "deb-systemd-helper",
                  "deb-systemd-invoke", "dpkg-statoverride", "install", "chown", "chmod")


def stand_ins(scratch, name, more=()):
    """A folder of stand-ins with their log and user list, and the environment to run them."""
    folder = os.path.join(scratch, name)
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir)
    for command in STAND_IN_NAMES + tuple(more):
        path = os.path.join(bin_dir, command)
        with open(path, "w") as f:
            f.write(STAND_IN)
        os.chmod(path, 0o755)
    log, users = os.path.join(folder, "log"), os.path.join(folder, "users")
    open(log, "w").close()
    open(users, "w").close()
    env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], STAND_IN_LOG=log, STAND_IN_USERS=users)

    def take_log():
        with open(log) as f:
            calls = f.read().splitlines()
        open(log, "w").close()
        with open(users) as f:
            return calls, sorted(f.read().split())
    return env, take_log


def unit_calls(calls):
    """The calls that enable or start a unit."""
    return [c for c in calls if re.match(r"(systemctl|deb-systemd-invoke) (--\S+ )*(start|enable|restart)\b", c)
            or re.match(r"deb-systemd-helper (--\S+ )*enable\b", c)]


def maintainer_scripts(control, scratch):
    """configure makes both system users once, the configuration readable by their group,
    and tells the units' state to deb-systemd-helper without enabling or starting one;
    remove keeps the users; purge takes karbex-http, which owns nothing, and keeps karbex,
    which owns the site. Nothing is changed recursively and systemctl is never called
    but to reload."""
    env, take_log = stand_ins(scratch, "scripts")
    root = os.path.join(scratch, "scripts-root")
    os.makedirs(root)
    env["DPKG_ROOT"] = root

    def script(name, *args):
        got = run(["sh", os.path.join(control, name)] + list(args), env=env)
        check(got.returncode == 0, "%s %s: exit %d %r" % (name, " ".join(args), got.returncode, got.stderr))
        return take_log()

    for name in ("preinst", "postinst", "prerm", "postrm"):
        with open(os.path.join(control, name)) as f:
            text = f.read()
        check(not re.search(r"\b(chown|chmod)\s+(-\S*\s+)*-\S*R", text), name + " changes owners or modes recursively")
        said = [l for l in text.splitlines() if re.match(r"\s*systemctl\b", l) and "daemon-reload" not in l]
        check(not said, "%s calls systemctl: %r" % (name, said))

    calls, now = script("preinst", "install")
    calls, now = script("postinst", "configure")
    check(now == ["karbex", "karbex-http"], "users after configure: %r" % now)
    for user in ("karbex", "karbex-http"):
        check(any(c.startswith("adduser --system") and c.endswith(" " + user) for c in calls),
              "configure does not add the system user %s: %r" % (user, calls))
    check(not unit_calls(calls), "configure enables or starts a unit: %r" % unit_calls(calls))
    for unit in ("karbex.service", "karbex-http.service"):
        check("deb-systemd-helper update-state %s" % unit in calls, "configure leaves %s out: %r" % (unit, calls))
    check("dpkg-statoverride --update --add root karbex 0640 /etc/karbex/Corvix.Ini" in calls,
          "configure does not give Corvix.Ini to the group karbex: %r" % calls)
    for folder in ("srv/karbex", "srv/karbex/site/OTHER", "srv/karbex/site/ltd"):
        check(os.path.isdir(os.path.join(root, folder)), "configure makes no " + folder)
    calls, now = script("postinst", "configure", "1.0.0-1")
    check(not [c for c in calls if c.startswith(("adduser", "install", "dpkg-statoverride --update"))],
          "an upgrade makes users, folders or overrides again: %r" % calls)
    check(not unit_calls(calls), "an upgrade without systemd running starts a unit: %r" % unit_calls(calls))
    for name, args in (("prerm", ["remove"]), ("postrm", ["remove"])):
        calls, now = script(name, *args)
        check(now == ["karbex", "karbex-http"], "users after %s %s: %r" % (name, args, now))
    calls, now = script("postrm", "purge")
    check(now == ["karbex"], "users after purge: %r (calls %r)" % (now, calls))
    check("delgroup --system --quiet --only-if-empty karbex-http" in calls,
          "purge leaves the group karbex-http: %r" % calls)
    check("dpkg-statoverride --remove /etc/karbex/Corvix.Ini" in calls, "purge leaves the override: %r" % calls)


def dpkg_lifecycle(deb, scratch, prefix):
    """dpkg installs the package into a scratch root (its maintainer scripts run there,
    against the stand-ins), upgrades it over itself after the operator changed
    Corvix.Ini, removes and purges it."""
    if os.geteuid() != 0:
        print("skipped: dpkg install, upgrade, remove and purge need root")
        return
    env, take_log = stand_ins(scratch, "dpkg")
    root = os.path.join(scratch, "dpkg-root")
    admin = os.path.join(root, "var/lib/dpkg")
    for folder in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, folder))
    open(os.path.join(admin, "status"), "w").close()
    inside = lambda path: os.path.join(root, path.lstrip("/"))
    config = inside("/etc/karbex/Corvix.Ini")

    def dpkg(*args):
        got = subprocess.run(["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends",
                              "--force-unsafe-io"] + list(args),
                             env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        check(got.returncode == 0, "dpkg %s: %s %s" % (" ".join(args), got.stdout.decode(errors="replace"),
                                                       got.stderr.decode(errors="replace")))
        return take_log()

    def status():
        got = run(["dpkg-query", "--admindir=" + admin, "-W", "-f=${Status}", "karbex"])
        return got.stdout.decode().strip()

    calls, users = dpkg("-i", deb)
    check(status() == "install ok installed", "after install: " + status())
    check(os.access(inside(prefix + "/bin/karbex"), os.X_OK), "install: no program")
    check(users == ["karbex", "karbex-http"], "users after install: %r" % users)
    check(not unit_calls(calls), "install enables or starts a unit: %r" % unit_calls(calls))
    with open(config) as f:
        shipped = f.read()

    # The operator's change survives an upgrade, without a question (stdin leads nowhere).
    changed = shipped.replace("Paths=/srv/karbex/site/", "Paths=/srv/changed/")
    check(changed != shipped, "the shipped Corvix.Ini has no Paths line to change")
    with open(config, "w") as f:
        f.write(changed)
    calls, users = dpkg("-i", deb)
    check(status() == "install ok installed", "after the upgrade: " + status())
    check(read(config) == changed, "the upgrade did not keep the changed Corvix.Ini")
    check(not [c for c in calls if c.startswith("adduser")], "the upgrade adds users again: %r" % calls)

    # Remove: the programs go, the configuration stays.
    calls, users = dpkg("-r", "karbex")
    check(status() == "deinstall ok config-files", "after remove: " + status())
    check(not os.path.lexists(inside(prefix + "/bin/karbex")) and not os.path.lexists(inside("/usr/bin/karbex")),
          "remove leaves the programs")
    check(not os.path.lexists(inside(prefix)), "remove leaves " + prefix)
    check(read(config) == changed, "remove did not keep the changed Corvix.Ini")
    check(users == ["karbex", "karbex-http"], "users after remove: %r" % users)

    # Purge: the configuration and its folder go, and the reading face's user.
    calls, users = dpkg("-P", "karbex")
    check(status() == "", "after purge: " + status())
    check(not os.path.lexists(config) and not os.path.lexists(inside("/etc/karbex")), "purge leaves /etc/karbex")
    check(not os.path.lexists(inside("/etc/default/karbex")), "purge leaves /etc/default/karbex")
    check(users == ["karbex"], "users after purge: %r" % users)
    if os.access("/usr/bin/deb-systemd-helper", os.X_OK):
        check("deb-systemd-helper purge karbex.service karbex-http.service" in calls,
              "purge leaves the units' state: %r" % calls)


def lintian(deb):
    """No error and no warning; the rest (informational and pedantic tags) is shown."""
    if not shutil.which("lintian"):
        check(False, "lintian is not installed (bash scripts/install-deps.sh test installs it)")
        return
    got = run(["lintian", "--display-info", "--tag-display-limit", "0", deb], timeout=600)
    lines = got.stdout.decode(errors="replace").splitlines()
    bad = [l for l in lines if l.startswith(("E:", "W:"))]
    check(not bad and got.returncode == 0, "lintian: %r %s" % (bad, got.stderr.decode(errors="replace")))
    for line in lines:
        if not line.startswith(("E:", "W:")):
            print("lintian:", line)


def main():
    config, prefix, version_line, has_http = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
    scratch = tempfile.mkdtemp(prefix="karbex-package-")
    try:
        built = run(["cpack", "--config", config, "-G", "DEB", "-B", os.path.join(scratch, "out")])
        if built.returncode != 0:
            print("FAIL: cpack:", built.stdout.decode(errors="replace"), built.stderr.decode(errors="replace"))
            return 1
        debs = glob.glob(os.path.join(scratch, "out", "*.deb"))
        if len(debs) != 1:
            print("FAIL: expected one package, got", debs)
            return 1
        deb = debs[0]
        root = os.path.join(scratch, "root")
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        inside = lambda path: os.path.join(root, path.lstrip("/"))

        info = run(["dpkg-deb", "-f", deb, "Package", "Depends"]).stdout.decode()
        check("Package: karbex" in info, "package name: " + info)
        check("libqt6widgets6" in info and "libsodium23" in info and "adduser" in info,
              "dependencies: " + info)
        control = os.path.join(scratch, "control")
        subprocess.run(["dpkg-deb", "-e", deb, control], check=True)
        with open(os.path.join(control, "conffiles")) as f:
            conffiles = f.read().split()
        check(conffiles == ["/etc/default/karbex", "/etc/default/karbex-http", "/etc/karbex/Corvix.Ini"],
              "conffiles: %r" % conffiles)
        for conffile in conffiles:
            check(os.path.isfile(inside(conffile)), "conffile not in the package: " + conffile)
        for script in ("preinst", "postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            check(os.access(path, os.X_OK), script + " is not executable")
            check(run(["sh", "-n", path]).returncode == 0, script + " does not parse")
            with open(path) as f:
                check("@" not in f.read(), script + " holds an unreplaced template name")
        maintainer_scripts(control, scratch)
        lintian(deb)
        dpkg_lifecycle(deb, scratch, prefix)

        # By the FHS: nothing in /opt, no system-wide autostart; Debian's changelog and copyright.
        check(not os.path.lexists(inside("/opt")), "the package installs into /opt")
        check(not os.path.lexists(inside("/etc/xdg/autostart")), "the package starts karbexconv for every user")
        with gzip.open(inside("/usr/share/doc/karbex/changelog.Debian.gz"), "rt") as f:
            check(f.readline().startswith("karbex (%s) " % run(["dpkg-deb", "-f", deb, "Version"]).stdout.decode().strip()),
                  "the changelog's newest entry is not the package's version")
        with open(inside("/usr/share/doc/karbex/copyright")) as f:
            check(f.readline().startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"),
                  "the copyright file is not machine-readable")

        # The programs, and the links the PATH finds: relative within /usr.
        for program in ("karbex", "karbexconv", "dbprep"):
            exe = inside(prefix + "/bin/" + program)
            check(os.access(exe, os.X_OK), "not installed: " + exe)
            link = inside("/usr/bin/" + program)
            check(os.path.islink(link) and os.path.realpath(link) == os.path.realpath(exe)
                  and not os.readlink(link).startswith("/"),
                  "/usr/bin/%s is not a relative link to %s/bin/%s" % (program, prefix, program))
        etc_link = inside(prefix + "/etc")
        check(os.path.islink(etc_link) and os.readlink(etc_link) == "/etc/karbex",
              "%s/etc is not a link to /etc/karbex" % prefix)
        for program in ("karbex", "karbexconv"):
            got = run([inside(prefix + "/bin/" + program), "--version"])
            check(got.returncode == 0 and got.stdout.decode() == "%s %s\n" % (program, version_line),
                  "installed %s --version: %r %r" % (program, got.stdout, got.stderr))

        # The installed karbex reads <prefix>/etc/Corvix.Ini, started by its own path and by
        # its link in /usr/bin. Here the link to /etc/karbex is made to lead to the unpacked
        # /etc/karbex instead of this machine's.
        with open(inside("/etc/karbex/Corvix.Ini")) as f:
            shipped = f.read()
        check("Paths=/srv/karbex/site/" in shipped, "the shipped roots: " + shipped)
        os.remove(etc_link)
        os.symlink(inside("/etc/karbex"), etc_link)
        for n, started_as in enumerate((prefix + "/bin/karbex", "/usr/bin/karbex")):
            site = os.path.join(scratch, "site-%d" % n) + "/"
            os.makedirs(site + "OTHER")
            with open(site + "OTHER/10000001.htm", "wb") as f:
                f.write(b"<p>installed</p>")
            with open(inside("/etc/karbex/Corvix.Ini"), "w") as f:
                f.write(shipped.replace("Paths=/srv/karbex/site/", "Paths=" + site))
            got = run([inside(started_as), "import"])
            check(got.returncode == 0 and os.path.exists(site + "OTHER/NORM_1.DAT")
                  and not os.path.exists(site + "OTHER/10000001.htm"),
                  "%s import over the configured root: %r %r" % (started_as, got.stdout, got.stderr))

        # The unit: its ExecStart names the installed program, and the command line parses.
        unit_path = inside("/lib/systemd/system/karbex.service")
        with open(unit_path) as f:
            unit = f.read()
        exec_start = [l for l in unit.splitlines() if l.startswith("ExecStart=")]
        check(exec_start == ["ExecStart=%s/bin/karbex serve $KARBEX_SERVE_ARGS" % prefix],
              "ExecStart: %r" % exec_start)
        for line in ("User=karbex", "Restart=on-failure", "ExecReload=/bin/kill -HUP $MAINPID",
                     "ProtectSystem=strict", "ReadWritePaths=-/srv/karbex", "EnvironmentFile=-/etc/default/karbex"):
            check(line in unit.splitlines(), "unit lacks " + line)
        # As systemd runs it, with the empty default arguments.
        got = run([inside(prefix + "/bin/karbex"), "serve", "--help"])
        check(got.returncode == 0 and b"Usage: karbex serve" in got.stdout, "karbex serve --help: %r" % got.stderr)

        # The reading face's unit: its own user reading through the group karbex, nothing
        # writable, its options from its own defaults file.
        with open(inside("/lib/systemd/system/karbex-http.service")) as f:
            http_unit = f.read()
        http_lines = http_unit.splitlines()
        exec_start = [l for l in http_lines if l.startswith("ExecStart=")]
        check(exec_start == ["ExecStart=%s/bin/karbex http $KARBEX_HTTP_ARGS" % prefix],
              "karbex-http ExecStart: %r" % exec_start)
        for line in ("User=karbex-http", "Group=karbex-http", "SupplementaryGroups=karbex",
                     "EnvironmentFile=-/etc/default/karbex-http", "ProtectSystem=strict", "NoNewPrivileges=yes",
                     "PrivateTmp=yes", "CapabilityBoundingSet=", "Restart=on-failure", "WantedBy=multi-user.target"):
            check(line in http_lines, "karbex-http.service lacks " + line)
        check(not [l for l in http_lines if l.startswith("ReadWritePaths=")],
              "karbex-http.service makes a path writable")
        with open(inside("/etc/default/karbex-http")) as f:
            check("KARBEX_HTTP_ARGS=" in f.read().splitlines(), "/etc/default/karbex-http sets no KARBEX_HTTP_ARGS")
        if has_http:
            got = run([inside(prefix + "/bin/karbex"), "http", "--help"])
            check(got.returncode == 0 and b"Usage: karbex http" in got.stdout, "karbex http --help: %r" % got.stderr)
        if shutil.which("systemd-analyze"):
            units = os.path.join(scratch, "units")
            os.makedirs(units)
            for name, text in (("karbex.service", unit), ("karbex-http.service", http_unit)):
                # Pointed at the unpacked program; the man pages are not installed here.
                with open(os.path.join(units, name), "w") as f:
                    f.write("\n".join(l for l in text.replace(prefix + "/bin/", inside(prefix + "/bin/")).splitlines()
                                      if not l.startswith("Documentation=")) + "\n")
                got = run(["systemd-analyze", "verify", os.path.join(units, name)])
                # verify exits 0 on some warnings too: the unit's own lines must draw none.
                said = [l for l in got.stderr.decode(errors="replace").splitlines() if name in l]
                check(got.returncode == 0 and not said,
                      "systemd-analyze verify %s: %s" % (name, got.stderr.decode(errors="replace")))

        # Man pages: one per program and one for the configuration, readable by man.
        for page in ("man1/karbex.1.gz", "man1/karbexconv.1.gz", "man8/dbprep.8.gz", "man5/Corvix.Ini.5.gz"):
            path = inside("/usr/share/man/" + page)
            if not check(os.path.isfile(path), "man page missing: " + page):
                continue
            with gzip.open(path, "rt") as f:
                text = f.read()
            check(".TH" in text and "NAME" in text, "not a man page: " + page)
            if shutil.which("man"):
                shown = run(["man", "-l", path], env=dict(os.environ, MANPAGER="cat", PAGER="cat", MANWIDTH="80"))
                check(shown.returncode == 0 and b"SYNOPSIS" in shown.stdout, "man -l %s: %r" % (page, shown.stderr))
        with gzip.open(inside("/usr/share/man/man1/karbex.1.gz"), "rt") as f:
            page = f.read()
        check("map" in page, "karbex(1) does not describe map")
        check("karbex http --port" in page and "\\fB--threads\\fR" in page, "karbex(1) does not describe http")

        # The menu's entry (karbexconv copies it to a user's autostart folder when asked):
        # the program by its link, and no word of autostart.
        with open(inside("/usr/share/applications/karbexconv.desktop")) as f:
            lines = f.read().splitlines()
        check("Exec=/usr/bin/karbexconv" in lines and "Type=Application" in lines
              and not [l for l in lines if "Autostart" in l], "karbexconv.desktop: %r" % lines)
        if shutil.which("desktop-file-validate"):
            got = run(["desktop-file-validate", inside("/usr/share/applications/karbexconv.desktop")])
            check(got.returncode == 0, "desktop-file-validate: %r" % got.stdout)

        # Completion: sourced by bash, it offers the commands and a command's options.
        completion = inside("/usr/share/bash-completion/completions/karbex")
        check(run(["bash", "-n", completion]).returncode == 0, "the completion does not parse")
        framework = "/usr/share/bash-completion/bash_completion"
        if os.path.exists(framework):
            def complete(words):
                script = ('source %s; source %s; COMP_WORDS=(%s); COMP_CWORD=%d; '
                          'COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}; _karbex; '
                          'printf "%%s\\n" "${COMPREPLY[@]}"'
                          % (framework, completion, " ".join(words), len(words) - 1))
                return sorted(run(["bash", "-c", script]).stdout.decode().split())
            check(complete(["karbex", "ma"]) == ["map"], "completion of 'ma': %r" % complete(["karbex", "ma"]))
            check(complete(["karbex", "ht"]) == ["http"], "completion of 'ht': %r" % complete(["karbex", "ht"]))
            check(complete(["karbex", "http", "--c"]) == ["--charset", "--config"],
                  "completion of http's --c: %r" % complete(["karbex", "http", "--c"]))
            check(complete(["karbex", "store", "x", "1", "y", "--f"]) == ["--force"],
                  "completion of store's --f: %r" % complete(["karbex", "store", "x", "1", "y", "--f"]))
            check(complete(["karbex", "trigger", "--user", "ops", "W"]) == ["WHO", "WHOS"],
                  "completion of trigger's W: %r" % complete(["karbex", "trigger", "--user", "ops", "W"]))
            check(complete(["karbex", "serve", "--max"]) == ["--max-connections", "--max-connections-per-address"],
                  "completion of serve's --max: %r" % complete(["karbex", "serve", "--max"]))
            # After an option that takes a value, the value: files for --config, nothing for --port.
            with open(os.path.join(scratch, "only-file.ini"), "w"):
                pass
            got = complete(["karbex", "serve", "--config", os.path.join(scratch, "only-f")])
            check(got == [os.path.join(scratch, "only-file.ini")], "completion of --config's file: %r" % got)
            check(complete(["karbex", "serve", "--port", ""]) == [], "completion of --port's value")

        # Every option that karbex COMMAND --help shows is in karbex(1) and the completion,
        # and the completion offers no other.
        commands = re.findall(r"^  (\w+)\s", run([inside(prefix + "/bin/karbex"), "--help"]).stdout.decode(),
                              re.MULTILINE)
        check(len(commands) >= 10, "karbex --help lists the commands: %r" % commands)
        for command in commands:
            shown = run([inside(prefix + "/bin/karbex"), command, "--help"]).stdout.decode()
            in_help = set(re.findall(r"^  (-[-\w,]+)", shown, re.MULTILINE))
            in_help = {name for names in in_help for name in names.split(",") if name}
            check("--help" in in_help, "karbex %s --help shows no options: %r" % (command, shown))
            for name in sorted(in_help - {"-h", "--help"}):
                check("\\fB%s\\fR" % name.replace("-", "\\-") in page or "\\fB%s\\fR" % name in page,
                      "karbex(1) lacks %s %s" % (command, name))
            if os.path.exists(framework):
                offered = set(complete(["karbex", command, "-"]))
                check(offered == in_help, "completion of karbex %s -: %r, --help: %r" % (command, offered, in_help))

        # dbprep(8) names what dbprep --help shows, and no longer says arguments are ignored.
        with gzip.open(inside("/usr/share/man/man8/dbprep.8.gz"), "rt") as f:
            dbprep_page = f.read()
        shown = run([inside(prefix + "/bin/dbprep"), "--help"]).stdout.decode()
        for names in re.findall(r"^  (-[-\w,]+)", shown, re.MULTILINE):
            for name in names.split(","):
                check(name in ("-h",) or "\\fB%s\\fR" % name in dbprep_page
                      or "\\fB%s\\fR" % name.replace("-", "\\-") in dbprep_page, "dbprep(8) lacks " + name)
        check("Arguments are ignored" not in dbprep_page, "dbprep(8) says arguments are ignored")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("ok: lintian, package contents, maintainer scripts, dpkg install, upgrade, remove and purge, installed"
              " programs, configuration lookup through the links, units, man pages, completion")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
