#!/usr/bin/env bash
# A newcomer's first run as the README tells it: scripts/run-local with the
# example configuration, a lesson uploaded through a real FTP server (vsftpd)
# into "ftp.path", and its media and cover fetched at the paths that
# /record/info answers.
#
#   local_run_test.sh REPO TOLVANE_BIN FAKE_SSO_BIN
#
# Runs in a mount namespace of its own: /etc is an overlay (the FTP account
# and /etc/quarn stay in it), /run, /ftp and /var/lib/quarn are directories of
# the test's. The servers of scripts/test-services are the machine's own.
set -euo pipefail

if [ -z "${LOCAL_RUN_WORK:-}" ]; then
  # The server's fixed ports, and the FTP ports below, are shared with every
  # whole-binary test on the machine.
  exec 9>/tmp/quarn-host-resources.lock
  flock 9
  # Mount points; they stay empty on the host.
  install -d /ftp /var/lib/quarn
  work=$(mktemp -d /tmp/tolvane_local_run_XXXXXX)
  status=0
  LOCAL_RUN_WORK=$work unshare -m --propagation private "$0" "$@" || status=$?
  rm -rf "$work"
  exit "$status"
fi

repo=$(cd "$1" && pwd)
bin=$2
sso=$3
work=$LOCAL_RUN_WORK
ftp_port=2121
web=http://127.0.0.1:28888
mysql_user=${QUARN_MYSQL_USER:-quarn}
mysql_password=${QUARN_MYSQL_PASSWORD:-quarn_test}

say() { printf 'local run: %s\n' "$*" >&2; }
sql() {
  mariadb --protocol=tcp -h 127.0.0.1 -u "$mysql_user" -p"$mysql_password" -D quarn -Nse "$1"
}
pids=()
sn=
finish() {
  local status=$?
  # The example's database is a shared one: the course goes again.
  if [ -n "$sn" ]; then
    sql "DELETE FROM medias WHERE course_sn = '$sn'; DELETE FROM courses WHERE sn = '$sn'" || true
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$status" -ne 0 ]; then
    for log in server sso vsftpd; do
      [ -f "$work/$log.log" ] && { say "--- $log.log"; tail -n 40 "$work/$log.log" >&2; }
    done
  fi
  exit "$status"
}
trap finish EXIT
fail() {
  say "FAILED: $*"
  exit 1
}
# until SECONDS CMD...: polls CMD every 0.2 s.
until_ok() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

mkdir -p "$work"/{etc-up,etc-work,run,host-run,ftp,var-lib,empty}
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-up,workdir=$work/etc-work" /etc
# The database servers' sockets stay reachable under the new /run.
mount --bind /run "$work/host-run"
mount --bind "$work/run" /run
for d in mysqld postgresql; do
  if [ -d "$work/host-run/$d" ]; then
    mkdir -p "/run/$d"
    mount --bind "$work/host-run/$d" "/run/$d"
  fi
done
mount --bind "$work/ftp" /ftp
mount --bind "$work/var-lib" /var/lib/quarn
# As on a fresh machine: run-local installs the example.
rm -rf /etc/quarn
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

say "scripts/run-local"
(cd "$repo" && TOLVANE_BIN=$bin exec scripts/run-local) >"$work/server.log" 2>&1 &
pids+=($!)
server=$!
web_up() { [ "$(curl -s -o /dev/null -w '%{http_code}' -X OPTIONS "$web/site/login")" = 204 ]; }
until_ok 180 web_up || fail "the web API did not answer"
kill -0 "$server" || fail "the server ended"
cmp "$repo/config/config.example.yaml" /etc/quarn/config.yaml || fail "not the example configuration"
ftp_path=$(awk '/^ftp:/{f=1;next} /^[^ #]/{f=0} f && $1=="path:"{print $2}' /etc/quarn/config.yaml)
[ -d "$ftp_path" ] || fail "run-local made no ftp.path ($ftp_path)"

say "vsftpd on 127.0.0.1:$ftp_port, account recorder, home $ftp_path"
ftp_password=local-run-$RANDOM$RANDOM
id recorder >/dev/null 2>&1 || useradd -M -d "$ftp_path" -s /bin/bash recorder
usermod -d "$ftp_path" recorder
echo "recorder:$ftp_password" | chpasswd
chown recorder: "$ftp_path"
cat >"$work/vsftpd.conf" <<EOF
listen=YES
listen_address=127.0.0.1
listen_port=$ftp_port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
seccomp_sandbox=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=2122
pasv_max_port=2130
secure_chroot_dir=$work/empty
pam_service_name=vsftpd
vsftpd_log_file=$work/vsftpd.log
EOF
/usr/sbin/vsftpd "$work/vsftpd.conf" >>"$work/vsftpd.log" 2>&1 &
pids+=($!)
ftp_url=ftp://recorder:$ftp_password@127.0.0.1:$ftp_port
until_ok 30 curl -s --list-only "$ftp_url/" || fail "vsftpd did not answer"

# A lesson as a recorder uploads it: the media, the cover, then the meta file.
lesson=local-run-$$-$RANDOM/g1_math_Newcomer_T0007
head -c 65536 /dev/urandom >"$work/a.mp4"
head -c 1000 /dev/urandom >"$work/c.jpg"
cat >"$work/index.json" <<'EOF'
{"liveId":"local-run","creationTime":"2024-03-01 08:00:00:250","fileList":[{"channelName":"ch1",
"previewImageName":"c.jpg","subFileList":[{"name":"a.mp4","size":65536,"duration":60,
"startTime":"2024-03-01 08:00:01:000"}]}]}
EOF
for f in a.mp4 c.jpg index.json; do
  curl -sS --ftp-create-dirs -T "$work/$f" "$ftp_url/$lesson/" || fail "upload of $f"
done
meta=$ftp_path/$lesson/index.json
[ -f "$meta" ] || fail "the upload is not under ftp.path"
catalogued() { [ -n "$(sql "SELECT sn FROM courses WHERE json_path = '$meta'")" ]; }
until_ok 60 catalogued || fail "the lesson was not catalogued"
sn=$(sql "SELECT sn FROM courses WHERE json_path = '$meta'")

say "log in through the fake sign-on service"
"$sso" -host 127.0.0.1 -port 8883 -password "${QUARN_MQTT_SSO_PASSWORD:-quarn_test}" \
  -res /record/res/ >"$work/sso.log" 2>&1 &
pids+=($!)
until_ok 30 grep -q answering "$work/sso.log" || fail "the fake sign-on service did not start"
# The session token of a login (the first "token" of the reply); empty when refused.
log_in() {
  curl -s -H 'Content-Type: application/json' -d '{"username":"newcomer","password":"any"}' \
    "$web/site/login-without-captcha" | grep -o '"token":"[^"]*"' | head -n 1 | cut -d'"' -f4
}
logged_in() { [ -n "$(log_in)" ]; }
until_ok 30 logged_in || fail "no login"
token=$(log_in)
[ -n "$token" ] || fail "no login"

info=$(curl -s -H "Token: $token" -H 'Content-Type: application/json' \
  -d "{\"record_id\":\"$sn\"}" "$web/record/info")
file_path=$(printf '%s' "$info" | sed -n 's/.*"file_path":"\([^"]*\)".*/\1/p')
img_path=$(printf '%s' "$info" | sed -n 's/.*"img_path":"\([^"]*\)".*/\1/p')
[ "$file_path" = "/ftp/$lesson/a.mp4" ] || fail "file_path $file_path in $info"
[ "$img_path" = "/ftp/$lesson/c.jpg" ] || fail "img_path $img_path in $info"
for pair in "$file_path a.mp4" "$img_path c.jpg"; do
  set -- $pair
  code=$(curl -s -H "Token: $token" -o "$work/got" -w '%{http_code}' "$web$1")
  [ "$code" = 200 ] || fail "GET $1 answered $code"
  cmp -s "$work/got" "$work/$2" || fail "GET $1 is not the uploaded $2"
done
curl -s -H "Token: $token" -X POST "$web/site/logout" >/dev/null || true
say "ok: $file_path served"
