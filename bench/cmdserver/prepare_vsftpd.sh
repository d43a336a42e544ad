#!/bin/sh
# Prepares a stock vsftpd for the command server benchmark: a local user and a config
# file that listens on 127.0.0.1:<port> in the foreground. Needs root (vsftpd serves
# local users only when started as root). Usage: prepare_vsftpd.sh <dir> <port>
# Writes <dir>/vsftpd.conf and prints the user name and password on one line.
set -eu
dir=$1
port=$2
user=karbexbench
password=karbexbench-pw
# The benchmark's peer only: installed here, not by the build and test scripts.
if ! command -v vsftpd >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends vsftpd >/dev/null 2>&1 ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends vsftpd >/dev/null; } ||
    { echo "vsftpd could not be installed (apt-get install vsftpd)" >&2; exit 1; }
fi
if ! id "$user" >/dev/null 2>&1; then
  useradd --create-home --shell /bin/sh "$user"
fi
echo "$user:$password" | chpasswd
grep -qx /bin/sh /etc/shells || echo /bin/sh >> /etc/shells
mkdir -p /var/run/vsftpd/empty
cat > "$dir/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=NO
pam_service_name=vsftpd
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
max_clients=0
max_per_ip=0
delay_successful_login=0
delay_failed_login=0
xferlog_enable=NO
dirmessage_enable=NO
use_localtime=NO
secure_chroot_dir=/var/run/vsftpd/empty
CONF
echo "$user $password"
