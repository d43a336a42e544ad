#!/usr/bin/env bash
# The converter on a demo site. Installs what is missing, builds the two programs, makes
# ./demo-site (317 documents in OTHER/ and ltd/ over several ranges, 5 of which stay: bad
# names, numbers outside every range), writes build/etc/Corvix.Ini (mode 0600) with a
# fresh remote password (shown once, stored only as its hash) unless it runs once, then:
#   - with a display and the window built: starts karbexconv (it sits in the tray);
#   - otherwise, on a terminal: runs `karbex serve` in the foreground (Ctrl-C ends it);
#   - with --once, or when not on a terminal: one `karbex import`, then `karbex ls` and
#     `karbex map`.
# As a server it prints the `karbex trigger` line that starts a run from another shell.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=auto
for arg in "$@"; do
  case "$arg" in
    --once) mode=once ;;
    --serve) mode=serve ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "usage: $0 [--once|--serve]" >&2; exit 2 ;;
  esac
done

# Only the programs the demo runs.
bash scripts/install-deps.sh build
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target karbex karbexconv
bin="$PWD/$BUILD_DIR/bin"
site="$PWD/demo-site/"

# The site: plain texts over NORM_1..NORM_4, company texts over FIRM_1, FIRM_2 and FIRM_20.
rm -rf "$site"
python3 - "$site" <<'EOF'
import os, random, sys
site = sys.argv[1]
rng = random.Random(3077)
def write(folder, name, number):
    os.makedirs(os.path.join(site, folder), exist_ok=True)
    title = ("公告 %d" if folder == "OTHER" else "公司 %d") % number
    body = "<html><head><meta charset=\"gbk\"><title>%s</title></head><body>%s</body></html>\n" % (
        title, ("<p>" + title + "</p>") * rng.randrange(1, 600))
    with open(os.path.join(site, folder, name), "wb") as f:
        f.write(body.encode("gbk"))
for first in (10000001, 10020001, 10040001, 10060001):
    for n in rng.sample(range(first, first + 20000), 40):
        write("OTHER", "%d.htm" % n, n)
for first in (20000001, 20020001, 20380001):
    for n in rng.sample(range(first, first + 20000), 50):
        write("ltd", "%d.htm" % n, n)
write("OTHER", "10080000.htm", 10080000)      # last number of NORM_4
write("ltd", "20400000.htm", 20400000)        # last number of FIRM_20
write("OTHER", "1000000a.htm", 0)             # not a number: a log line, stays
write("ltd", "2000000x.htm", 0)
write("OTHER", "1000000.htm", 0)              # 7 characters: no document, stays
write("OTHER", "10080001.htm", 10080001)      # in no range: stays
write("ltd", "20400001.htm", 20400001)
EOF
docs=$(find "$site" -name '*.htm' | wc -l)

if [ "$mode" = auto ]; then
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$bin/karbexconv" ]; then
    mode=window
  elif [ -t 0 ]; then
    mode=serve
  else
    echo "Not on a terminal: one import run instead of a server (use --serve to force it)."
    mode=once
  fi
fi

# The configuration, readable by this user alone. A server gets a fresh remote password,
# stored only as its hash; one run needs no account.
mkdir -p "$BUILD_DIR/etc"
config="$BUILD_DIR/etc/Corvix.Ini"
rm -f "$config"
(
  umask 077
  printf '[VIRTUAL_PATH_1]\nPaths = %s\n' "$site" > "$config"
)
chmod 0600 "$config"
password=
if [ "$mode" != once ]; then
  password=$(python3 -c 'import secrets; print(secrets.token_urlsafe(12))')
  hash_line=$(printf '%s\n' "$password" | "$bin/karbex" passwd)
  printf '\n[REMOTE]\nUser = demo\n%s\n' "$hash_line" >> "$config"
fi

echo
echo "Demo site: $site ($docs documents in OTHER/ and ltd/)"
if [ -n "$password" ]; then
  echo "Configuration: $config (remote user 'demo')"
  echo "Remote password (shown only now): $password"
else
  echo "Configuration: $config"
fi
echo

trigger="KARBEX_PASSWORD='$password' $bin/karbex trigger --user demo IMPORT"
case "$mode" in
  once)
    status=0
    "$bin/karbex" import || status=$?
    echo
    echo "karbex import exit status: $status (1: some documents stay, as the bad names must)"
    for f in "$site"OTHER/*.DAT "$site"ltd/*.DAT; do
      [ -e "$f" ] || continue
      echo "== karbex ls $f"
      "$bin/karbex" ls "$f" | head -n 8
    done
    echo "== karbex map ${site}OTHER/NORM_1.DAT"
    "$bin/karbex" map "${site}OTHER/NORM_1.DAT" | head -n 3
    echo
    echo "Left as loose files:"
    find "$site" -name '*.htm' -printf '  %P\n' | sort
    ;;
  window)
    echo "Starting karbexconv: it starts in the tray; double-click its icon for the log."
    echo "Start a run from another shell with:"
    echo "  $trigger"
    echo "Quit from its menu (操作 > 退出) or with Ctrl-C here."
    exec "$bin/karbexconv"
    ;;
  serve)
    echo "Starting karbex serve on port 3077. Start a run from another shell with:"
    echo "  $trigger"
    echo "Ctrl-C stops the server."
    echo
    exec "$bin/karbex" serve
    ;;
esac
