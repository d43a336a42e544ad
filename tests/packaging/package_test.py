#!/usr/bin/env python3
"""The Debian package, built by CPack and unpacked into a scratch root: the installed
programs run and find their configuration in <prefix>/etc, the links, man pages,
completion, units and desktop entries are where the system looks and work, and the
maintainer scripts make and take the right users (run against stand-ins for the commands
that change the system).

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


def run(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=120, **kw)


# Stand-ins for what the maintainer scripts call to change the system: each logs its
# command line; users live in a list file (getent answers from it, adduser and deluser
# change it); systemctl says that no unit is active.
STAND_IN = r"""#!/bin/sh
name=$(basename "$0")
echo "$name $*" >> "$STAND_IN_LOG"
for last; do :; done
case $name in
  getent) grep -qx "$2" "$STAND_IN_USERS" ;;
  adduser) echo "$last" >> "$STAND_IN_USERS" ;;
  deluser) grep -vx "$last" "$STAND_IN_USERS" > "$STAND_IN_USERS.new"; mv "$STAND_IN_USERS.new" "$STAND_IN_USERS" ;;
  systemctl) if [ "$1" = is-active ]; then exit 3; fi ;;
esac
"""


def maintainer_scripts(control, scratch):
    """configure makes both system users once and enables or starts no unit; remove keeps
    them; purge takes karbex-http, which owns nothing, and keeps karbex, which owns the site."""
    bin_dir = os.path.join(scratch, "stand-ins")
    os.makedirs(bin_dir)
    for name in ("getent", "adduser", "deluser", "delgroup", "systemctl", "mkdir", "chown", "chmod",
                 "install", "rm", "rmdir"):
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write(STAND_IN)
        os.chmod(path, 0o755)
    log, users = os.path.join(scratch, "stand-ins.log"), os.path.join(scratch, "users")
    open(users, "w").close()
    env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], STAND_IN_LOG=log, STAND_IN_USERS=users)

    def script(name, *args):
        open(log, "w").close()
        got = run(["sh", os.path.join(control, name)] + list(args), env=env)
        check(got.returncode == 0, "%s %s: exit %d %r" % (name, " ".join(args), got.returncode, got.stderr))
        with open(log) as f:
            calls = f.read().splitlines()
        with open(users) as f:
            return calls, sorted(f.read().split())

    calls, now = script("postinst", "configure")
    check(now == ["karbex", "karbex-http"], "users after configure: %r" % now)
    for user in ("karbex", "karbex-http"):
        check(any(c.startswith("adduser --system") and c.endswith(" " + user) for c in calls),
              "configure does not add the system user %s: %r" % (user, calls))
    check(not [c for c in calls if c.split()[:2] in (["systemctl", "enable"], ["systemctl", "start"])],
          "configure enables or starts a unit: %r" % calls)
    with open(os.path.join(control, "postinst")) as f:
        said = re.findall(r"(?:systemctl|deb-systemd-helper|deb-systemd-invoke)\s+(?:--\S+\s+)*(?:enable|start|reenable)\b.*",
                          f.read())
    check(not said, "postinst enables or starts a unit: %r" % said)
    calls, now = script("postinst", "configure", "1.0.0")
    check(not [c for c in calls if c.startswith("adduser")], "an upgrade adds users again: %r" % calls)
    for name, args in (("prerm", ["remove"]), ("postrm", ["remove"])):
        calls, now = script(name, *args)
        check(now == ["karbex", "karbex-http"], "users after %s %s: %r" % (name, args, now))
    calls, now = script("postrm", "purge")
    check(now == ["karbex"], "users after purge: %r (calls %r)" % (now, calls))
    check("delgroup --system --quiet --only-if-empty karbex-http" in calls,
          "purge leaves the group karbex-http: %r" % calls)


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
        check(conffiles == ["/etc/default/karbex", "/etc/default/karbex-http", "/etc/xdg/autostart/karbexconv.desktop"],
              "conffiles: %r" % conffiles)
        for conffile in conffiles:
            check(os.path.isfile(inside(conffile)), "conffile not in the package: " + conffile)
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            check(os.access(path, os.X_OK), script + " is not executable")
            check(run(["sh", "-n", path]).returncode == 0, script + " does not parse")
            with open(path) as f:
                check("@" not in f.read(), script + " holds an unreplaced template name")
        maintainer_scripts(control, scratch)

        # The programs, and the links the PATH finds.
        for program in ("karbex", "karbexconv", "dbprep"):
            exe = inside(prefix + "/bin/" + program)
            check(os.access(exe, os.X_OK), "not installed: " + exe)
            link = inside("/usr/bin/" + program)
            check(os.path.islink(link) and os.readlink(link) == prefix + "/bin/" + program,
                  "/usr/bin/%s is not a link to %s/bin/%s" % (program, prefix, program))
        for program in ("karbex", "karbexconv"):
            got = run([inside(prefix + "/bin/" + program), "--version"])
            check(got.returncode == 0 and got.stdout.decode() == "%s %s\n" % (program, version_line),
                  "installed %s --version: %r %r" % (program, got.stdout, got.stderr))

        # The installed karbex reads <prefix>/etc/Corvix.Ini as the sample would be put there.
        site = os.path.join(scratch, "site") + "/"
        os.makedirs(site + "OTHER")
        with open(site + "OTHER/10000001.htm", "wb") as f:
            f.write(b"<p>installed</p>")
        with open(inside(prefix + "/etc/Corvix.Ini.sample")) as f:
            sample = f.read()
        check("Paths=/srv/karbex/site/" in sample, "the sample's roots: " + sample)
        with open(inside(prefix + "/etc/Corvix.Ini"), "w") as f:
            f.write(sample.replace("Paths=/srv/karbex/site/", "Paths=" + site))
        got = run([inside(prefix + "/bin/karbex"), "import"])
        check(got.returncode == 0 and os.path.exists(site + "OTHER/NORM_1.DAT")
              and not os.path.exists(site + "OTHER/10000001.htm"),
              "installed karbex import over the configured root: %r %r" % (got.stdout, got.stderr))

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

        # Desktop entries: the same program, a real path.
        for entry in ("/usr/share/applications/karbexconv.desktop", "/etc/xdg/autostart/karbexconv.desktop"):
            with open(inside(entry)) as f:
                lines = f.read().splitlines()
            check("Exec=%s/bin/karbexconv" % prefix in lines and "Type=Application" in lines,
                  entry + ": " + repr(lines))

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
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("ok: package contents, maintainer scripts, installed programs, configuration lookup, units, man pages,"
              " completion")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
