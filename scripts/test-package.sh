#!/usr/bin/env bash
# The Debian package end to end, as root on a Debian 12 machine: builds it
# (Release), checks it with lintian, installs it with dpkg, verifies the
# systemd unit, runs the installed server the way the unit does (as an
# unprivileged user, with the unit's ExecStart arguments, settings file and
# state directory), registers players, ends it with SIGTERM (each player must
# get the shutdown notice, the exit code must be 0), then removes and purges
# the package. Each step is one test case of build/package/package-test.xml
# (JUnit, read by .ci/summary.py); a step that cannot run because an earlier
# one failed counts as failed.
#
# systemd need not be PID 1: the unit is verified offline, and the server is
# started by this script, not by systemd (a dynamic user exists only under a
# running systemd, so the script uses nobody, uid 65534, instead). The run
# adds "--bind 127.0.0.1 --port FREE" after the unit's own arguments so that
# the test listens on loopback only and on a port nothing else uses.
set -uo pipefail
cd "$(dirname "$0")/.."
[[ $(id -u) -eq 0 ]] || { echo "test-package: run as root (dpkg -i)" >&2; exit 2; }
# The test purges the package at the end, state and settings included: it
# never runs where the package is in use.
if dpkg-query -W -f='${Status}' quorvane-server 2>/dev/null | grep -q 'ok installed\|config-files'; then
  echo "test-package: quorvane-server is installed here; remove it (dpkg -P) first" >&2
  exit 2
fi

PKG=quorvane-server
UNIT=/lib/systemd/system/$PKG.service
TEMPLATE=/lib/systemd/system/$PKG@.service
CONFFILE=/etc/quorvane/quorvane-server.ini
OUT=build/package
REPORT=$OUT/package-test.xml
VERSION=$(scripts/program-version.sh)
DEB=$OUT/${PKG}_${VERSION}_amd64.deb
WORK=$(mktemp -d /tmp/quorvane-package-test.XXXXXX)
chmod 755 "$WORK"

cases=()      # one <testcase> element per step
failed_step=""
server_pid=""
client_pid=""
made_state_dir=""

xml_escape() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g' | tr -d '\000-\010\013\014\016-\037'; }

# step NAME FUNCTION: runs FUNCTION, its output to the console and the report.
step() {
  local name=$1 fn=$2 log="$WORK/step-$1.log" start end status
  echo "=== package: $name"
  start=$(date +%s.%N)
  if [[ -n $failed_step ]]; then
    echo "not run: step '$failed_step' failed" >"$log"
    status=1
  else
    step_failed=0
    "$fn" >"$log" 2>&1
    status=$?
    ((step_failed == 0)) || status=1
  fi
  end=$(date +%s.%N)
  cat "$log"
  local time body
  time=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  body=$(tail -c 20000 "$log" | xml_escape)
  if ((status == 0)); then
    echo "=== package: $name: passed"
    cases+=("<testcase classname=\"package\" name=\"$name\" time=\"$time\"><system-out>$body</system-out></testcase>")
  else
    echo "=== package: $name: FAILED"
    [[ -n $failed_step ]] || failed_step=$name
    cases+=("<testcase classname=\"package\" name=\"$name\" time=\"$time\"><failure message=\"step failed\">$body</failure></testcase>")
  fi
}

write_report() {
  mkdir -p "$OUT"
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo "<testsuite name=\"package\" tests=\"${#cases[@]}\">"
    printf '%s\n' "${cases[@]}"
    echo '</testsuite>'
  } >"$REPORT"
}

cleanup() {
  [[ -z $server_pid ]] || kill -KILL "$server_pid" 2>/dev/null
  [[ -z $client_pid ]] || kill -KILL "$client_pid" 2>/dev/null
  if dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null | grep -q 'ok installed\|config-files'; then
    dpkg -P "$PKG" >/dev/null 2>&1
  fi
  [[ -z $made_state_dir ]] || rm -rf "$made_state_dir"
  rm -rf "$WORK"
}
trap cleanup EXIT

# A check that failed: the step fails (it goes on, to show more).
step_failed=0
fail() {
  echo "FAIL: $*"
  step_failed=1
  return 1
}

# --- steps ------------------------------------------------------------------

build() {
  scripts/install-deps.sh core package || return 1
  rm -f "$OUT"/*.deb
  cmake --workflow --preset package || return 1
  [[ -f $DEB ]] || fail "no $DEB"
}

# The files the package must hold, the conffile declared, the maintainer
# scripts present.
contents() {
  dpkg-deb --info "$DEB" || return 1
  dpkg-deb --contents "$DEB" | tee "$WORK/contents" || return 1
  local path ok=0
  for path in ./usr/bin/quorvane-server ./usr/bin/quorvane-probe ".$UNIT" ".$TEMPLATE" ".$CONFFILE" \
    ./usr/share/doc/$PKG/copyright ./usr/share/doc/$PKG/changelog.gz \
    ./usr/share/man/man1/quorvane-server.1.gz ./usr/share/man/man1/quorvane-probe.1.gz \
    ./usr/share/$PKG/quorvane-server-dashboard.json ./usr/share/$PKG/quorvane-server-alerts.yml; do
    grep -q " $path\$" "$WORK/contents" || { echo "missing: $path"; ok=1; }
  done
  dpkg-deb --ctrl-tarfile "$DEB" | tar -xOf - ./conffiles >"$WORK/conffiles" || return 1
  grep -qx "$CONFFILE" "$WORK/conffiles" || { echo "$CONFFILE is not a conffile"; ok=1; }
  return $ok
}

check_lintian() {
  # Errors fail; warnings and the rest are listed. Overrides ship in the
  # package, each with its reason.
  lintian --fail-on error --display-info --info "$DEB"
}

install_package() {
  dpkg -i "$DEB" || return 1
  dpkg-query -W -f='${Status} ${Version}\n' "$PKG" | tee /dev/stderr | grep -q "install ok installed $VERSION" ||
    fail "not installed"
  dpkg-query -W -f='${Conffiles}\n' "$PKG" | grep -q "$CONFFILE" || fail "conffile not registered"
  quorvane-server --version | tee "$WORK/version" || fail "the installed program does not run"
  grep -q "Version $VERSION\$" "$WORK/version" || fail "--version does not name the package's version $VERSION"
}

# Checks one unit file: systemd-analyze verify and the sandbox's rating.
verify_one_unit() {
  local unit=$1
  cat "$unit"
  # Offline: no running systemd is needed. Any complaint about the unit fails.
  # (The man page it names is checked with the package's contents: man-db
  # need not be installed.)
  systemd-analyze verify --man=no "$unit" >"$WORK/verify" 2>&1
  local status=$?
  cat "$WORK/verify"
  ((status == 0)) || return 1
  ! grep -q . "$WORK/verify" || fail "systemd-analyze verify complained about $unit"
  # The sandbox as systemd rates it (0 to 10, lower is safer; the units as
  # written rate 1.3 and 1.4): a loosened sandbox fails here.
  systemd-analyze security --offline=yes --no-pager "$unit" >"$WORK/security" 2>&1
  tail -n 3 "$WORK/security"
  local exposure
  exposure=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p' "$WORK/security")
  [[ -n $exposure ]] || fail "no exposure level for $unit"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "$unit: exposure $exposure is above 2.0"
}

verify_unit() {
  verify_one_unit "$UNIT"
  # The template is verified as an instance (systemd-analyze finds the
  # template beside the instance's name).
  verify_one_unit "$(dirname "$TEMPLATE")/$PKG@north.service"
}

# The unit's value for KEY (the last one when repeated).
unit_value() { sed -n "s/^$1=//p" "$UNIT" | tail -n 1; }

start_as_unit() {
  local exec_start state config user_id=65534
  exec_start=$(unit_value ExecStart)
  state=$(unit_value StateDirectory)
  config=$(unit_value ConfigurationDirectory)
  [[ -n $exec_start && -n $state && -n $config ]] || fail "unit lacks ExecStart/StateDirectory/ConfigurationDirectory"
  [[ -d /etc/$config ]] || fail "no /etc/$config"
  # What StateDirectory= would make: a folder the service's user owns.
  if [[ ! -e /var/lib/$state ]]; then
    install -d -o $user_id -g $user_id -m 0750 "/var/lib/$state" && made_state_dir=/var/lib/$state
  fi
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  read -r -a argv <<<"$exec_start"
  echo "running as uid $user_id: ${argv[*]} --bind 127.0.0.1 --port $port"
  (
    umask "$(unit_value UMask)"
    exec setpriv --reuid=$user_id --regid=$user_id --clear-groups --no-new-privs \
      --inh-caps=-all --bounding-set=-all -- "${argv[@]}" --bind 127.0.0.1 --port "$port" \
      </dev/null >"$WORK/server.log" 2>&1
  ) &
  server_pid=$!
  for _ in $(seq 100); do
    grep -qs "Server started on port $port" "$WORK/server.log" && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$WORK/server.log"
  grep -q "Server started on port $port" "$WORK/server.log" || fail "the server did not start"
  # Standard input is /dev/null, as under the unit: end of input must leave
  # it running.
  sleep 0.5
  kill -0 "$server_pid" 2>/dev/null || fail "the server ended at end of input"
  [[ $(ps -o uid= -p "$server_pid" | tr -d ' ') == "$user_id" ]] || fail "not running as uid $user_id"
}

register_clients() {
  # A player that stays until the shutdown notice...
  python3 scripts/shutdown-notice-client.py 127.0.0.1 "$port" Watcher 20 >"$WORK/client.log" 2>&1 &
  client_pid=$!
  for _ in $(seq 50); do
    grep -q registered "$WORK/client.log" && break
    sleep 0.1
  done
  cat "$WORK/client.log"
  grep -q registered "$WORK/client.log" || fail "the client did not register"
  # ...and the probe, which registers and leaves.
  timeout 30 quorvane-probe 127.0.0.1 "$port" || fail "quorvane-probe exited $?"
  sleep 0.3
  cat "$WORK/server.log"
  grep -q "Watcher logged in as User" "$WORK/server.log" || fail "no login line for the client"
}

sigterm_shutdown() {
  kill -TERM "$server_pid"
  local code=""
  for _ in $(seq 100); do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      wait "$server_pid"
      code=$?
      break
    fi
    sleep 0.1
  done
  [[ -n $code ]] || fail "still running 10 s after SIGTERM"
  server_pid=""
  wait "$client_pid"
  local client_code=$?
  client_pid=""
  cat "$WORK/server.log" "$WORK/client.log"
  echo "server exit code $code, client exit code $client_code"
  ((code == 0)) || fail "the server exited $code"
  ((client_code == 0)) || fail "the client got no shutdown notice"
  ! grep -q "cannot be written" "$WORK/server.log" || fail "the unchanged settings were written back"
}

ban_list_in_state_dir() {
  # A ban given at a second run lands in the unit's state folder, owned by
  # the service's user, and the settings file is untouched.
  local exec_start before
  exec_start=$(unit_value ExecStart)
  read -r -a argv <<<"$exec_start"
  before=$(sha256sum "$CONFFILE")
  local ban_file
  ban_file=$(sed -n 's/.*--ban-file \([^ ]*\).*/\1/p' <<<"$exec_start")
  [[ $ban_file == /var/lib/$(unit_value StateDirectory)/* ]] || fail "the ban file $ban_file is not in the state folder"
  {
    echo "ban 127.0.0.9 5 package test"
    echo "port 1501"
    sleep 1.5
  } | setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs --inh-caps=-all \
    --bounding-set=-all -- "${argv[@]}" --bind 127.0.0.1 --port "$port" >"$WORK/second.log" 2>&1 &
  local pid=$!
  sleep 1
  kill -TERM "$pid"
  wait "$pid"
  local code=$?
  cat "$WORK/second.log"
  ls -l "$ban_file" && cat "$ban_file"
  ((code == 0)) || fail "exit code $code"
  grep -q '^127\.0\.0\.9 ' "$ban_file" || fail "no ban in $ban_file"
  [[ $(stat -c %u "$ban_file") == 65534 ]] || fail "$ban_file not owned by the service's user"
  [[ $(grep -c "cannot be written" "$WORK/second.log") == 1 ]] || fail "the failed settings write was not reported once"
  [[ $(sha256sum "$CONFFILE") == "$before" ]] || fail "the settings file changed"
}

# Two worlds side by side from the template, as its instances run them:
# each reads its own settings file (its own port), keeps its own ban list
# in its own state folder, and ends on SIGTERM with the notice to its players.
two_worlds() {
  local world exec_start pids=() ports=() code
  for world in north south; do
    local world_port
    world_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    ports+=("$world_port")
    printf '[Settings]\nPORT=%s\nMAXUSERS=4\n[Status]\nENABLED=0\n' "$world_port" >"/etc/quorvane/$world.ini"
    chmod 644 "/etc/quorvane/$world.ini"
    install -d -o 65534 -g 65534 -m 0750 "/var/lib/quorvane-worlds/$world"
    exec_start=$(sed -n "s/^ExecStart=//p" "$TEMPLATE" | sed "s/%i/$world/g")
    read -r -a argv <<<"$exec_start"
    echo "world $world: ${argv[*]} --bind 127.0.0.1"
    # End of input leaves the world running.
    echo "ban 127.0.0.9 5 only in $world" | setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs --inh-caps=-all \
      --bounding-set=-all -- "${argv[@]}" --bind 127.0.0.1 >"$WORK/$world.log" 2>&1 &
    pids+=($!)
  done
  local i
  for i in 0 1; do
    world=$([[ $i == 0 ]] && echo north || echo south)
    for _ in $(seq 100); do
      grep -qs "Server started on port ${ports[$i]}" "$WORK/$world.log" && break
      sleep 0.1
    done
    grep -q "Server started on port ${ports[$i]}" "$WORK/$world.log" || fail "world $world did not start on its port"
    timeout 30 quorvane-probe 127.0.0.1 "${ports[$i]}" || fail "quorvane-probe against $world exited $?"
    for _ in $(seq 50); do
      grep -qs "only in $world" "/var/lib/quorvane-worlds/$world/bans.txt" && break
      sleep 0.1
    done
    grep -q "only in $world" "/var/lib/quorvane-worlds/$world/bans.txt" || fail "world $world: no ban in its own list"
  done
  for i in 0 1; do
    kill -TERM "${pids[$i]}"
    wait "${pids[$i]}"
    code=$?
    ((code == 0)) || fail "a world exited $code"
  done
  cat "$WORK/north.log" "$WORK/south.log"
  grep -q "only in south" /var/lib/quorvane-worlds/north/bans.txt && fail "the worlds share a ban list"
  rm -rf /etc/quorvane/north.ini /etc/quorvane/south.ini /var/lib/quorvane-worlds
}

remove_package() {
  # The conffile is edited first: removal keeps it, purge removes it.
  echo "; edited by the package test" >>"$CONFFILE"
  dpkg -r "$PKG" || return 1
  [[ ! -e /usr/bin/quorvane-server && ! -e $UNIT && ! -e $TEMPLATE ]] || fail "program or unit left after removal"
  [[ -f $CONFFILE ]] || fail "removal deleted the conffile"
  dpkg-query -W -f='${Status}\n' "$PKG" | grep -q 'deinstall ok config-files' || fail "not in config-files state"
  dpkg -P "$PKG" || return 1
  [[ ! -e $CONFFILE && ! -e /etc/quorvane ]] || fail "purge left $CONFFILE"
  [[ ! -e /var/lib/quorvane ]] || fail "purge left /var/lib/quorvane"
  made_state_dir=""
  ! dpkg-query -W "$PKG" 2>/dev/null || fail "still known to dpkg"
}

step build build
step contents contents
step lintian check_lintian
step install install_package
step unit-verify verify_unit
step start-as-unit start_as_unit
step register register_clients
step sigterm-shutdown sigterm_shutdown
step ban-list-in-state-dir ban_list_in_state_dir
step two-worlds two_worlds
step remove-and-purge remove_package
write_report
echo "package: report in $REPORT"
[[ -z $failed_step ]]
