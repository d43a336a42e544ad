#!/usr/bin/env bash
# The reading face against nginx: the same documents (1-40 KB, fixed seed), loose files for
# nginx and packed into data files by `karbex import` for `karbex http`, both servers on
# 127.0.0.1 in one run, driven by one wrk with random document paths over keep-alive
# connections. Each server's bytes are checked against the generated files first; then the
# rounds alternate the order (nginx first in odd rounds, karbex first in even ones).
# Prints requests/s, p50 and p99 latency side by side and karbex/nginx ratios, and each
# server's CPU time per request (user and system time of its processes over the timed run:
# the figure that holds when the machine is not idle).
#
# usage: bench/http/run.sh [--docs N] [--duration S] [--warmup S] [--rounds N]
#          [--connections N] [--wrk-threads N] [--karbex PATH] [--karbex-threads N]
#          [--only nginx|karbex] [--fresh-nginx] [--dir DIR] [--keep]
#   --docs 20000  --duration 10 (seconds a timed run)  --warmup 3 (seconds, each server
#   once before the rounds)  --rounds 2  --connections 64  --wrk-threads 2
#   --karbex build/bin/karbex (of this checkout)  --karbex-threads: passed as --threads
#   --only: one server alone  --fresh-nginx: a second nginx beside them, without the
#   open-file cache (it opens and looks at each request's file, as fresh as karbex's looks;
#   shown as nginx-fresh, its own ratio)  --dir: where the temporary folder goes (default $TMPDIR or
#   /tmp)  --keep: leave it there (its path is printed)
# Needs wrk and nginx (installed with scripts/install-deps.sh --bench when missing). Not run by the tests.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

docs=20000
duration=10
warmup=3
rounds=2
connections=64
wrk_threads=2
karbex="$repo/build/bin/karbex"
karbex_threads=""
only=""
fresh=0
base=${TMPDIR:-/tmp}
keep=0
seed=20261201
sample=200

usage() { sed -n '/^# usage:/,/^# Needs/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --docs) docs=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --wrk-threads) wrk_threads=$2; shift 2 ;;
    --karbex) karbex=$2; shift 2 ;;
    --karbex-threads) karbex_threads=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --fresh-nginx) fresh=1; shift ;;
    --dir) base=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) usage ;;
    *) echo "run.sh: unknown argument '$1'" >&2; usage ;;
  esac
done
case $only in "" | nginx | karbex) ;; *) echo "run.sh: --only takes nginx or karbex" >&2; exit 2 ;; esac
for n in "$docs" "$duration" "$warmup" "$rounds" "$connections" "$wrk_threads" ${karbex_threads:+"$karbex_threads"}; do
  [[ $n =~ ^[0-9]+$ ]] || { echo "run.sh: '$n' is not a number" >&2; exit 2; }
done
[ "$docs" -ge 4 ] && [ "$rounds" -ge 1 ] && [ "$duration" -ge 1 ] || { echo "run.sh: --docs 4 or more, --rounds and --duration 1 or more" >&2; exit 2; }
servers=()
if [ "$only" != karbex ]; then servers+=(nginx); fi
if [ "$only" != nginx ]; then servers+=(karbex); fi
if [ "$fresh" = 1 ] && [ "$only" != karbex ]; then servers+=(nginx-fresh); fi

# The peers come from Debian, installed here when missing (not by the test command).
if ! command -v wrk >/dev/null || ! [ -x "$(command -v nginx || echo /usr/sbin/nginx)" ]; then
  bash "$(dirname "$0")/../../scripts/install-deps.sh" --bench
fi
missing=()
for tool in wrk python3; do command -v "$tool" >/dev/null || missing+=("$tool"); done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ "$only" = karbex ] || [ -x "$nginx_bin" ] || missing+=(nginx)
[ ${#missing[@]} -eq 0 ] || { echo "run.sh: missing ${missing[*]}: run scripts/install-deps.sh --bench" >&2; exit 1; }
if [ "$only" != nginx ]; then
  [ -x "$karbex" ] || { echo "run.sh: no karbex at $karbex (build it, or give --karbex PATH)" >&2; exit 1; }
  if ! "$karbex" http --help >/dev/null 2>&1; then
    echo "run.sh: $karbex has no 'http' command (give --karbex PATH of a build that has, or --only nginx)" >&2
    exit 1
  fi
fi

# wrk and both servers hold a handle per connection and per open document.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
work=$(mktemp -d "$base/karbex-http-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$keep" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== site: $work"
python3 "$here/site.py" make "$work/site" "$docs" "$seed" "$work/paths.txt"

declare -A url
declare -A server_pids  # each server's processes, for its CPU time
if [[ " ${servers[*]} " == *" karbex "* ]]; then
  # A second name for every file: the import deletes its loose names, nginx keeps the first.
  cp -al "$work/site" "$work/packed"
  printf '[VIRTUAL_PATH_1]\nPaths=%s/\n' "$work/packed" > "$work/Corvix.Ini"
  chmod 600 "$work/Corvix.Ini"
  start=$(date +%s%N)
  if ! "$karbex" import --config "$work/Corvix.Ini" > "$work/import.log" 2>&1; then
    tail -5 "$work/import.log" >&2
    echo "run.sh: karbex import failed (log: $work/import.log)" >&2
    keep=1
    exit 1
  fi
  loose=$(find "$work/packed" -name '*.htm' | wc -l)
  [ "$loose" -eq 0 ] || { echo "run.sh: $loose documents stayed loose after the import" >&2; exit 1; }
  printf 'packed by karbex import in %.1f s: %s\n' "$((($(date +%s%N) - start) / 1000000))e-3" \
    "$(cd "$work/packed" && du -ch OTHER/*.DAT ltd/*.DAT | tail -1 | cut -f1) in $(ls "$work"/packed/*/*.DAT | wc -l) data files"

  "$karbex" http --bind 127.0.0.1 --port 0 --config "$work/Corvix.Ini" ${karbex_threads:+--threads "$karbex_threads"} \
    > "$work/karbex-http.log" 2>&1 &
  pids+=($!)
  # The first line names the port the system gave it.
  for _ in $(seq 100); do
    line=$(head -n 1 "$work/karbex-http.log" 2>/dev/null || true)
    [[ $line == listening\ on\ http://* ]] && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  if [[ $line =~ ^listening\ on\ (http://[^/]+)/ ]]; then
    url[karbex]=${BASH_REMATCH[1]}
    server_pids[karbex]=${pids[-1]}
  else
    cat "$work/karbex-http.log" >&2
    echo "run.sh: karbex http did not say where it listens" >&2
    exit 1
  fi
  echo "karbex http: ${url[karbex]}/ (log: karbex-http.log)"
fi

if [[ " ${servers[*]} " == *" nginx "* ]]; then
  # nginx as a site would run it for static files: one worker a core, sendfile, long
  # keep-alive, no access log, the open-file cache; its own prefix, pid, temp and log paths
  # here, in the foreground, as whoever runs this.
  # The open-file cache holds a handle per document: as many as every document, within the
  # handles a worker may have beside its connections (a full table answers 500).
  nofile=$(ulimit -Hn)
  [ "$nofile" = unlimited ] && nofile=1048576
  cache_max=$((nofile - connections - 256))
  [ "$cache_max" -gt "$docs" ] && cache_max=$docs
  [ "$cache_max" -ge 16 ] || cache_max=16
  user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user root $(id -gn root);"

  # start_nginx NAME CACHE_LINES: one nginx in $work/NAME with those open-file cache lines.
  start_nginx() {
    local name=$1 cache=$2 dir="$work/$1" port attempt
    mkdir -p "$dir/tmp"
    for attempt in 1 2 3; do
      port=$(python3 "$here/site.py" free-port)
      cat > "$dir/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes auto;
worker_rlimit_nofile $nofile;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events {
  worker_connections 4096;
}
http {
  types { text/html htm html; }
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 65s;
  keepalive_requests 10000000;
$cache
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/site;
  }
}
CONF
      "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
      pids+=($!)
      if python3 "$here/site.py" wait "http://127.0.0.1:$port" 5 2>/dev/null && kill -0 "${pids[-1]}" 2>/dev/null; then
        url[$name]="http://127.0.0.1:$port"
        server_pids[$name]="$(cat "$dir/nginx.pid") $(pgrep -P "$(cat "$dir/nginx.pid")" | tr '\n' ' ')"
        return 0
      fi
      # The port was taken between the look and nginx's bind: another one.
      kill "${pids[-1]}" 2>/dev/null || true
      wait "${pids[-1]}" 2>/dev/null || true
      unset 'pids[-1]'
    done
    cat "$dir/error.log" >&2
    echo "run.sh: $name did not start" >&2
    exit 1
  }

  start_nginx nginx "  open_file_cache max=$cache_max inactive=60s;
  open_file_cache_valid 60s;
  open_file_cache_min_uses 1;
  open_file_cache_errors on;"
  echo "nginx $("$nginx_bin" -v 2>&1 | sed 's/.*nginx\///'): ${url[nginx]}/ ($(nproc) workers, open-file cache of $cache_max)"
  if [[ " ${servers[*]} " == *" nginx-fresh "* ]]; then
    start_nginx nginx-fresh "  open_file_cache off;"
    echo "nginx-fresh: ${url[nginx-fresh]}/ (the same, without the open-file cache)"
  fi
fi

echo "== correctness: $sample documents from each server, compared with the generated files"
for server in "${servers[@]}"; do
  python3 "$here/site.py" verify "${url[$server]}" "$work/site" "$work/paths.txt" "$sample" ||
    { echo "run.sh: $server serves wrong bytes: no timing" >&2; exit 1; }
done

# Every file in the page cache before anyone is timed: what a busy site has.
find "$work/site" "$work/packed" -type f -exec cat {} + > /dev/null 2>&1 || true

# cpu_ticks SERVER: the clock ticks of user and system time its processes have used.
cpu_ticks() {
  local pid stat fields total=0
  for pid in ${server_pids[$1]}; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    # utime and stime, the 12th and 13th fields after the name (which may hold spaces).
    read -r -a fields <<< "${stat##*) }"
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}
ticks_per_second=$(getconf CLK_TCK)

# run SERVER SECONDS RESULT: one wrk run, its text output beside the result line.
run_wrk() {
  KARBEX_WRK_RESULT="$3" wrk -t "$wrk_threads" -c "$connections" -d "${2}s" --latency --timeout 10s \
    -s "$here/random_paths.lua" "${url[$1]}/" -- "$work/paths.txt" > "$3.txt" 2>&1 ||
    { cat "$3.txt" >&2; echo "run.sh: wrk failed against $1" >&2; exit 1; }
}

echo "== load: wrk, $wrk_threads threads, $connections keep-alive connections, random documents of $docs"
for server in "${servers[@]}"; do
  if [ "$warmup" -gt 0 ]; then run_wrk "$server" "$warmup" "$work/warmup-$server"; fi
done
printf '%-7s %-12s %12s %10s %10s %10s %12s %s\n' round server requests/s MB/s "p50 ms" "p99 ms" "CPU us/req" errors
for round in $(seq "$rounds"); do
  # Each round starts one server later than the last: each goes first as often.
  shift_by=$(((round - 1) % ${#servers[@]}))
  order=("${servers[@]:shift_by}" "${servers[@]:0:shift_by}")
  for server in "${order[@]}"; do
    result="$work/round$round-$server"
    ticks=$(cpu_ticks "$server")
    run_wrk "$server" "$duration" "$result"
    ticks=$(($(cpu_ticks "$server") - ticks))
    read -r requests micros bytes p50 p99 e_connect e_read e_write e_status e_timeout < "$result"
    errors=$((e_connect + e_read + e_write + e_status + e_timeout))
    cpu=$(awk -v t="$ticks" -v hz="$ticks_per_second" -v n="$requests" 'BEGIN { printf "%.2f", n ? t * 1e6 / hz / n : 0 }')
    echo "$server $requests $micros $bytes $p50 $p99 $errors $cpu" >> "$work/results"
    awk -v r="$round" -v s="$server" -v n="$requests" -v us="$micros" -v b="$bytes" -v p50="$p50" -v p99="$p99" \
        -v cpu="$cpu" -v e="$errors" \
        -v detail="connect $e_connect read $e_read write $e_write status $e_status timeout $e_timeout" \
        'BEGIN { printf "%-7s %-12s %12.0f %10.1f %10.2f %10.2f %12.2f %s\n", r, s, n * 1e6 / us, b / us, p50 / 1000, p99 / 1000, cpu, (e ? e " (" detail ")" : "0") }'
  done
done

# The median over the rounds of each figure (the mean of the middle two for an even count).
echo "== median of $rounds rounds of ${duration} s"
awk -v servers="${servers[*]}" '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { rps[$1] = rps[$1] " " $2 * 1e6 / $3; mbs[$1] = mbs[$1] " " $4 / $3; p50[$1] = p50[$1] " " $5 / 1000; p99[$1] = p99[$1] " " $6 / 1000; err[$1] += $7; cpu[$1] = cpu[$1] " " $8 }
  END {
    split(servers, names, " ")
    printf "%-12s %12s %10s %10s %10s %12s %8s\n", "server", "requests/s", "MB/s", "p50 ms", "p99 ms", "CPU us/req", "errors"
    for (i = 1; i in names; i++) {
      s = names[i]
      R[s] = median(rps[s]); M[s] = median(mbs[s]); P50[s] = median(p50[s]); P99[s] = median(p99[s]); C[s] = median(cpu[s])
      printf "%-12s %12.0f %10.1f %10.2f %10.2f %12.2f %8d\n", s, R[s], M[s], P50[s], P99[s], C[s], err[s]
    }
    if (("nginx" in R) && ("karbex" in R))
      printf "%-12s %11.2fx %9.2fx %9.2fx %9.2fx %11.2fx   (karbex/nginx: requests/s and MB/s above 1, latency and CPU below 1 favour karbex)\n",
             "ratio", R["karbex"] / R["nginx"], M["karbex"] / M["nginx"], P50["karbex"] / P50["nginx"], P99["karbex"] / P99["nginx"], C["karbex"] / C["nginx"]
    if (("nginx-fresh" in R) && ("karbex" in R))
      printf "%-12s %11.2fx %9.2fx %9.2fx %9.2fx %11.2fx   (karbex/nginx-fresh)\n",
             "ratio fresh", R["karbex"] / R["nginx-fresh"], M["karbex"] / M["nginx-fresh"], P50["karbex"] / P50["nginx-fresh"], P99["karbex"] / P99["nginx-fresh"], C["karbex"] / C["nginx-fresh"]
  }' "$work/results"
if awk '{ e += $7 } END { exit !(e > 0) }' "$work/results"; then
  echo "run.sh: some requests failed (see the errors column): the figures above do not count;" \
    "the servers' logs are nginx/error.log (nginx-fresh/error.log) and karbex-http.log (run with --keep to look)" >&2
  exit 1
fi
