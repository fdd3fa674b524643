#!/bin/sh
# Runs as root inside the emulated Debian machine, from the share that also
# holds the packages: installs kelvane as a Pi owner does, with apt, and
# checks what the owner would see in systemd and the journal, and what
# arrives on the kernel's I2C bus, where i2c-stub plays the board.
# Prints one line per check; the exit status is the number that failed.
set -u
cd "$(dirname "$0")"
export DEBIAN_FRONTEND=noninteractive
failures=0

ok() { echo "ok:   $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() { # expect DESCRIPTION COMMAND...
  desc=$1
  shift
  if "$@"; then ok "$desc"; else fail "$desc"; fi
}
started=$(date +%s)
step() { echo "== $* [at $(($(date +%s) - started)) s]"; }
now() { date +%s.%N; }
apt_get() { apt-get -q -y -o DPkg::Lock::Timeout=120 "$@" >>apt.log 2>&1; }
version() { dpkg-query -W -f '${Version}' "$1"; }
candidate() { apt-cache policy kelvane | sed -n 's/^ *Candidate: //p'; }
# apt update, true when it said no warning and no error, and took kelvane's
# repository (unless told "quiet", for a system without it); refused shows
# what it said.
apt_update() { # apt_update [quiet]
  apt-get -q update >update.log 2>&1
  rc=$?
  cat update.log >>apt.log
  [ "$rc" -eq 0 ] && ! grep -q "^[WE]:" update.log &&
    { [ "${1:-}" = quiet ] || grep -q "file:/share/kelvane stable InRelease" update.log; }
}
refused() { ! apt_update && grep "^[WE]:" update.log | sed 's/^/  /'; }
# As the owner does it: apt, or, told so, apt-get, which installs no new
# package.
upgraded_to() { # upgraded_to VERSION apt|apt-get
  if [ "${2:-apt}" = apt-get ]; then apt-get -q -y upgrade; else apt -q -y upgrade; fi >>apt.log 2>&1 &&
    [ "$(version kelvane)" = "$1" ]
}
# The maintainer's folder on the web server, as it is after an upload.
serve() { ln -sfn "kelvane.$1" /share/kelvane; }

# The journal of kelvane.service and its retry timer since a time (seconds
# since the epoch), as "TIMESTAMP MESSAGE" lines.
units="-u kelvane -u kelvane-retry.timer"
journal() {
  journalctl -q $units -o short-unix --no-pager --since "@${1%.*}" |
    awk -v t="$1" '$1 >= t { ts = $1; sub(/^[^:]*\]: /, ""); print ts, $0 }'
}
count() { journal "$1" | grep -c -- "$2"; }
# The time of the Nth line with TEXT since T, once it is in the journal,
# waited for at most SECONDS; nothing when it did not come. The journal is
# followed, not read again and again: in the emulated machine each
# journalctl costs a sixth of a second of CPU, which the other machines
# beside this one need.
nth() { # nth SECONDS T N TEXT
  fifo=$(mktemp -u /run/kelvane-test/journal.XXXXXX)
  mkfifo "$fifo"
  timeout "$1" journalctl -q -f $units -o short-unix --no-pager --since "@${2%.*}" >"$fifo" 2>/dev/null &
  follower=$!
  # mawk reads a FIFO a block at a time unless told to take each line.
  mawk -W interactive -v t="$2" -v n="$3" -v text="$4" \
    '$1 >= t && index($0, text) && ++c == n { print $1; exit }' <"$fifo"
  kill "$follower" 2>/dev/null
  wait "$follower" 2>/dev/null
  rm -f "$fifo"
}
logged_since() { [ -n "$(nth "$@")" ]; } # logged_since SECONDS T N TEXT
state() { systemctl show -p "$1" --value kelvane; }
shows() { [ "$(state "$1")" = "$2" ]; } # shows PROPERTY VALUE
# Until the command succeeds: tried every 0.2 s for the first 2 s, then
# every second, so that a long wait does not keep the machine busy.
wait_for() { # wait_for SECONDS COMMAND...
  end=$(($(date +%s) + $1))
  shift
  tries=0
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    tries=$((tries + 1))
    if [ "$tries" -le 10 ]; then sleep 0.2; else sleep 1; fi
  done
}
active() { [ "$(systemctl is-active kelvane)" = active ]; }
# i2cget and i2cset from a copy, as a step removes i2c-tools.
register3() { /usr/local/lib/kelvane-test/i2cget -y "$bus" 0x0b 3 2>/dev/null; }
register2() { /usr/local/lib/kelvane-test/i2cset -y "$bus" 0x0b 2 "$1"; }
register3_is() { [ "$(register3)" = "$1" ]; }
between() { [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }
absent() { [ ! -e "$1" ] && [ ! -L "$1" ]; }
since() { echo "$(now) $1" | awk '{ printf "%.1f", $1 - $2 }'; }
# What waiting costs the journal, as entries an hour of the real delays:
# the entries from FROM to TO, a time that held DELAYS seconds of the unit's
# delays, scaled down by $scale (see below). Only those are scaled back: the
# rest, the tries themselves, took as long as they take. systemd says how
# much CPU time a run consumed only when it was over a second, which a try
# takes here only because the machine is emulated: those lines, which a Pi
# never writes, are not counted.
entries_an_hour() { # entries_an_hour FROM TO DELAYS
  journal "$1" | awk -v from="$1" -v to="$2" -v d="$3" -v s="$scale" '
    $1 >= from && $1 < to && !/: Consumed .* CPU time/ { n++ }
    END { t = to - from; real = t + (s - 1) * d; if (real > t * s) real = t * s; printf "%.0f", n * 3600 / real }'
}
# Seconds from the Nth failure since T to the restart that followed it, as
# systemd logs them, and whether that is about 15 s, scaled: the run's end
# and the next start are not part of the delay.
restart_delay() { # restart_delay T N
  journal "$1" | awk -v n="$2" '/Failed with result/ && ++f == n { at = $1 }
    /Scheduled restart/ && at { printf "%.1f", $1 - at; exit }'
}
about_15_s() { awk -v a="$1" -v s="$scale" 'BEGIN { exit !(a >= 14 / s && a <= 15 / s + 6) }'; }
# What waiting costs the journal over whole periods, from try FROM to try
# TO since T, with the real delays in that time: the longest one for each
# period on systemd 254 and later, where every period is one try; a round's
# two restarts and the timer on 252, where a period is a round of three.
periods() { # periods T FROM TO LINE WHAT
  if [ "$newer" ]; then
    limit=120
    delays=$(seconds kelvane.service RestartMaxDelaySec | awk -v n=$(($3 - $2)) '{ print n * $1 }')
  else
    limit=420
    delays=$(echo "$(seconds kelvane.service RestartSec) $(seconds kelvane-retry.timer OnUnitInactiveSec)" |
      awk -v n=$((($3 - $2) / 3)) '{ print n * (2 * $1 + $2) }')
  fi
  t1=$(nth 300 "$1" "$2" "$4")
  t2=$(nth 300 "$1" "$3" "$4")
  if [ -n "$t2" ]; then
    n=$(entries_an_hour "$t1" "$t2" "$delays")
    echo "  one period, from try $2 on:"
    journal "$t1" | awk -v to="$(nth 300 "$1" $(($2 + 1)) "$4")" '$1 < to' | sed 's/^/    /'
    expect "$5: $n entries an hour, from try $2 to try $3 (at most $limit)" [ "$n" -le "$limit" ]
  else
    fail "$5: no try $3 within 300 s"
  fi
}

# It runs: active, and register 3 follows the zone. Each call moves the zone
# to a new whole degree, so a value sent before cannot pass for it.
degrees=40
feeds_the_board() { active && register3_is "$(printf 0x%02x "$degrees")"; }
runs() { # runs SECONDS
  degrees=$((degrees % 20 + 41))
  echo "${degrees}250" >"$zone/temp"
  wait_for "$1" feeds_the_board
}

# The CPU temperature comes from a zone of our own: the emulated machine has
# none. The drop-in is the only change made to the installed unit.
zone=/run/kelvane-test/thermal/thermal_zone0
mkdir -p "$zone"
install -D -t /usr/local/lib/kelvane-test /usr/sbin/i2cget /usr/sbin/i2cset
echo 45500 >"$zone/temp"
mkdir -p /etc/systemd/system/kelvane.service.d
printf '[Service]\nBindReadOnlyPaths=/run/kelvane-test/thermal:/sys/class/thermal\n' \
  >/etc/systemd/system/kelvane.service.d/test-zone.conf

# The machine is offline: only kelvane's repository is reachable, so apt
# speaks of it alone.
rm -f /etc/apt/sources.list

# The GPIO memory that wiringPi maps: a node with the numbers of /dev/zero,
# open to all, as no group for it exists yet.
mknod -m 666 /dev/gpiomem c 1 5

step "the machine: $(. /etc/os-release && echo "$PRETTY_NAME"), kernel $(uname -r), up for $(cut -d. -f1 /proc/uptime) s"
expect "no gpio group before the install" sh -c '! getent group gpio >/dev/null'
expect "i2c-dev not loaded before the install" sh -c '! grep -q "^i2c_dev " /proc/modules'

# As a new owner does it, with the README's commands and the repository on
# the share for the web server: the package first, I2C enabled after, which
# here is loading i2c-stub, the bus adapter that plays the board.
# The releases' versions.
released() { dpkg-deb -f /share/kelvane."$1"/pool/main/k/kelvane/kelvane_*.deb Version; }
first=$(released 1) latest=$(released 4)
keyring=/usr/share/keyrings/kelvane-archive-keyring.gpg
signed_by() { sed -n 's/^Signed-By: //p' /etc/apt/sources.list.d/kelvane.sources; }
# apt trusts the keys of release N: the keyring that the source file names
# holds them.
trusts() { cmp -s "$(signed_by)" /share/kelvane."$1"/kelvane-archive-keyring.gpg; } # trusts RELEASE
# Each machine is one owner, with the apt habits of one kind of owner: on
# Debian 12, one who set kelvane up as the README said before the keyring
# package existed (the key fetched into /etc/apt/keyrings, kelvane alone,
# which had no recommendation then) and keeps it current with apt-get
# upgrade, which installs no new package; on Debian 13 armhf, one who
# follows the README, whose apt installs no recommended packages, and whose
# Pi was off while the announcement of a new key was current, so that it
# takes the third release next; on Debian 13 arm64, one who set it up as
# the README said before (the key in /etc/apt/keyrings, apt install
# kelvane, which brought the keyring package as a recommendation) and takes
# every release with apt's defaults.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
arch=$(dpkg --print-architecture)
case $codename/$arch in
  bookworm/armhf) owner=earlier upgrader=apt-get next=2 ;;
  trixie/armhf) owner=readme upgrader=apt next=3
    echo 'APT::Install-Recommends "false";' >/etc/apt/apt.conf.d/99no-recommends ;;
  *) owner=before upgrader=apt next=2 ;;
esac
# What checks apt's signatures: gpgv for Debian 12's apt, sqv for 13's,
# which takes it where it is installed.
verifier=$([ "$codename" = bookworm ] && echo gpgv || echo sqv)
expect "apt checks signatures with $verifier" sh -c "command -v $verifier >/dev/null"
apt_install() { # kelvane (or a kelvane package) as this owner installs it
  if [ $owner = earlier ]; then apt_get install --no-install-recommends "$@"; else apt_get install "$@"; fi
}
# The owner starts anew from release N, with nothing of kelvane on the Pi.
anew() { # anew RELEASE
  serve "$1"
  curl -fsSL -o /usr/share/keyrings/kelvane-archive-keyring.gpg file:///share/kelvane/kelvane-archive-keyring.gpg &&
    curl -fsSL -o /etc/apt/sources.list.d/kelvane.sources file:///share/kelvane/kelvane.sources || return
  if [ $owner != readme ]; then
    mv "$keyring" /etc/apt/keyrings/
    sed -i "s|^Signed-By: .*|Signed-By: /etc/apt/keyrings/${keyring##*/}|" /etc/apt/sources.list.d/kelvane.sources
  fi
  apt_update || return
  if [ $owner = readme ]; then apt_get install kelvane kelvane-archive-keyring; else apt_install kelvane; fi
}
step "the owner adds kelvane's repository and installs kelvane $first, before I2C is enabled"
t=$(now)
expect "the owner sets kelvane up as the README says$([ $owner = readme ] || echo " (said, $owner)")" anew 1
# The keyring package, where it came, takes the keyring over.
package=$([ $owner = earlier ] || echo 1)
expect "apt installed kelvane and wiringpi$([ -z "$package" ] || echo " and the repository's keyring"), from the repository" \
  [ "$(version kelvane)/$(version wiringpi)/$(version kelvane-archive-keyring)" = \
    "$first/$(dpkg-deb -f wiringpi_*.deb Version)/$package" ]
expect "the source file names the keyring that $([ -n "$package" ] && echo "the package keeps" || echo "the owner fetched")" \
  [ "$(signed_by)" = "$([ -n "$package" ] && echo "$keyring" || echo "/etc/apt/keyrings/${keyring##*/}")" ]
expect "the groups gpio and i2c exist" sh -c 'getent group gpio && getent group i2c'
expect "i2c-dev is loaded" grep -q "^i2c_dev " /proc/modules
expect "the service is enabled" [ "$(systemctl is-enabled kelvane)" = enabled ]
expect "with no bus device the start was skipped, and systemctl status says why" \
  sh -c 'systemctl status kelvane | grep -F "ConditionPathExists=|/dev/i2c-1 was not met"'

# The unit waits in minutes: every delay of it and of its retry timer, as
# the package wrote them, is divided by $scale in drop-ins, so that whole
# periods of waiting fit into this test. Times are scaled back where they
# are judged; the tries themselves are not scaled.
scale=5
setting() { systemctl cat "$1" | sed -n "s/^$2=//p" | tail -n 1; }
seconds() { setting "$@" | awk '/^[0-9.]+(s|min)$/ { v = $0 + 0; if (/min$/) v *= 60; print v }'; }
scaled() { # scaled UNIT SETTING
  value=$(seconds "$1" "$2" | awk -v s="$scale" '{ print $1 / s "s" }')
  echo "$2=${value:-unknown}"
}
# How long a run must last for the waits to begin again, in seconds: the
# last word of the command that looks.
lasting=$(setting kelvane.service ExecStopPost | awk '{ print $NF }')
drop_ins="[Service]
$(scaled kelvane.service RestartSec)
$(scaled kelvane.service RestartMaxDelaySec)
ExecStopPost=
ExecStopPost=$(setting kelvane.service ExecStopPost | sed "s/ $lasting\$/ $((lasting / scale))/")"
timer="[Timer]
OnUnitInactiveSec=
$(scaled kelvane-retry.timer OnUnitInactiveSec)"
echo "$drop_ins" >/etc/systemd/system/kelvane.service.d/test-scale.conf
mkdir -p /etc/systemd/system/kelvane-retry.timer.d
echo "$timer" >/etc/systemd/system/kelvane-retry.timer.d/test-scale.conf
echo "  the unit's delays scaled down by $scale:" $drop_ins $timer
all_scaled() { [ "$lasting" -gt 0 ] && ! echo "$drop_ins $timer" | grep -q unknown; }
expect "every delay of the unit and its timer is scaled" all_scaled
systemctl daemon-reload
# systemd 254 and later grow the delay between tries; 252 tries in rounds.
newer=$([ "$(systemctl --version | awk 'NR == 1 { print $2 }')" -ge 254 ] && echo yes)
# Each way of waiting is counted over whole periods in one machine for each
# systemd: 252 here; for 254 and later the board refusing in the armhf
# machine, and the zone hanging in the arm64 one, which starts first.
counts_refusals=$([ -z "$newer" ] || [ "$arch" = armhf ] && echo yes)
counts_hangs=$([ -z "$newer" ] || [ "$arch" = arm64 ] && echo yes)
# A window longer than the longest delay, so that a retry would fall in it.
sleep 1
t=$(now)
quiet=$(seconds kelvane.service RestartMaxDelaySec | awk '{ printf "%d", $1 + 10 }')
sleep "$quiet"
n=$(entries_an_hour "$t" "$(now)" "$quiet")
expect "no bus device: $n entries an hour (at most 10)" [ "$n" -le 10 ]

step "I2C is enabled: the bus device appears"
t=$(now)
modprobe i2c-stub chip_addr=0x0b
bus=$(grep -l "SMBus stub driver" /sys/bus/i2c/devices/i2c-*/name | sed 's|.*/i2c-\([0-9]*\)/name|\1|')
echo "board: i2c-stub on bus $bus"
if runs 30; then
  ok "the service runs $(since "$t") s after the bus device appeared (at most 30)"
else
  fail "the service did not run within 30 s of the bus device appearing"
fi
expect "/dev/i2c-$bus belongs to the i2c group" [ "$(stat -c %G "/dev/i2c-$bus")" = i2c ]
# It starts once udev has given the device its group.
expect "the first start found the bus open to it" \
  [ "$(count "$t" "cannot open")/$(count "$t" "Scheduled restart")" = 0/0 ]

step "the loop, quietly"
echo 45500 >"$zone/temp"
sleep 1
t0=$(now)
sleep 20
n=$(journal "$t0" | grep -c .)
expect "20 s of steady state put no line in the journal (saw $n)" [ "$n" -eq 0 ]
expect "systemctl status shows the temperature sent to the board" \
  sh -c 'systemctl status kelvane | grep -F "Status: \"45.500 C, sent to the board at 0x0b\""'
expect "register 3 holds 45 (saw $(register3))" register3_is 0x2d
echo 52750 >"$zone/temp"
t=$(now)
if wait_for 2 shows StatusText "52.750 C, sent to the board at 0x0b"; then
  ok "the status text follows the zone to 52.750 in $(since "$t") s"
else
  fail "the status text did not follow the zone within 2 s: $(state StatusText)"
fi
expect "register 3 follows the zone to 52 (saw $(register3))" wait_for 2 register3_is 0x34
level=$(systemd-analyze security kelvane 2>/dev/null | sed -n 's/.*exposure level for kelvane.service: \([0-9.]*\).*/\1/p')
expect "systemd-analyze security rates the service at most 1.0 (saw $level)" \
  awk -v l="$level" 'BEGIN { exit !(l != "" && l <= 1.0) }'

step "the per-cycle console, on demand"
# What the README tells an owner who wants every line in the journal.
printf '[Service]\nStandardOutput=journal\n' >/etc/systemd/system/kelvane.service.d/stream.conf
systemctl daemon-reload
systemctl restart kelvane
sleep 1
t0=$(now)
sleep 10
# Only the lines of those 10 s: under load the journal is read later.
lines=$(journal "$t0" | awk -v t="$t0" '$1 < t + 10' | grep "The temperature is")
echo "$lines" | sed -n '1,3s/^/  /p'
expect "every line reads 52.750 C" sh -c "! echo '$lines' | grep -v 'The temperature is 52.750 C.'"
n=$(echo "$lines" | grep -c .)
expect "19 to 21 lines in 10 s (saw $n)" between "$n" 19 21
gaps=$(echo "$lines" | awk 'NR > 1 { printf "%.2f ", $1 - prev } { prev = $1 }')
expect "the lines arrive one by one, 0.5 s apart" \
  sh -c "echo '$gaps' | awk '{ for (i = 1; i <= NF; i++) if (\$i < 0.3 || \$i > 0.8) exit 1 }'"
bytes=$(journalctl -q -u kelvane --since "@${t0%.*}" -o export --no-pager | wc -c)
echo "  the journal with the console: $n entries, $bytes bytes of entries in 10 s," \
  "$((n * 360)) entries and $((bytes * 360 / 1024)) KiB an hour; without it: 0"
rm /etc/systemd/system/kelvane.service.d/stream.conf
systemctl daemon-reload
# Each good stop begins the start limit again.
expect "four restarts in a row are none of them refused" \
  sh -c 'for i in 1 2 3 4; do systemctl restart kelvane || exit; done'

step "the process"
pid=$(state MainPID)
status=/proc/$pid/status
echo "  $(grep -E '^(Uid|Groups|CapEff|NoNewPrivs|Seccomp):' "$status" | tr -s '\t\n' '  ')"
expect "it runs as a dynamic, non-root user" awk '/^Uid:/ { exit !($2 >= 61184 && $2 <= 65519) }' "$status"
expect "it has no capabilities" \
  awk '/^Cap(Inh|Prm|Eff|Bnd|Amb):/ && $2 != "0000000000000000" { bad = 1 } END { exit bad }' "$status"
expect "NoNewPrivs is set" grep -q "^NoNewPrivs:[[:space:]]*1" "$status"
expect "a system call filter is in force" grep -q "^Seccomp:[[:space:]]*2" "$status"

step "the board goes away and comes back"
t=$(now)
echo Y >/sys/module/i2c_stub/parameters/pulled
pulled="52.750 C, not sent: the board at 0x0b does not take writes: No such device or address"
expect "the status text says the board takes no writes" \
  wait_for 3 shows StatusText "$pulled"
# Longer than the watchdog's 5 s: the loop goes on and feeds it.
sleep 6
expect "the write failure is in the journal once" [ "$(count "$t" "cannot write register 3")" -eq 1 ]
journal "$t" | grep "cannot write" | sed 's/^/  /'
echo N >/sys/module/i2c_stub/parameters/pulled
expect "it runs again once the board is back" runs 3
expect "the recovery is in the journal once" [ "$(count "$t" "takes writes again")" -eq 1 ]
expect "the service stayed up" [ "$(state NRestarts)/$(systemctl is-active kelvane)" = 0/active ]

# The waits: the service's own, while the board refuses and while the zone
# hangs.
waits() {
step "the board refuses the handshake; the owner restarts it as it waits"
# i2c-stub answers a read with the register after the one last written, so
# the handshake on register 1 is answered by register 2.
systemctl stop kelvane
register2 0x5a
# kelvane's own line: the unit's script repeats the reason after a round.
refused="kelvane: the board at 0x0b refused the handshake"
t0=$(now)
start_fails() {
  timeout 30 systemctl start kelvane 2>/dev/null
  rc=$?
  [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ]
}
expect "systemctl start fails" start_fails
expect "the refusal is in the journal" \
  logged_since 10 "$t0" 1 "refused the handshake (reply 0x5a)"
# As systemd logs it: the few seconds of the scaled restart delay pass
# between two polls of a busy emulated machine.
ended_to_restart() {
  logged_since 10 "$t0" 1 "Main process exited, code=exited, status=1/FAILURE" &&
    logged_since 10 "$t0" 1 "Scheduled restart job"
}
expect "kelvane ended with status 1, and systemd will start it again" ended_to_restart
expect "it tried again" logged_since 25 "$t0" 2 "$refused"
again=$(restart_delay "$t0" 1)
expect "the first restart came about 15 s later, scaled by $scale (after $again s)" about_15_s "$again"
# Then the delay grows (systemd 254 and later), or the tries come in rounds
# of three (252): one period from the second try, or the first round.
if [ "$counts_refusals" ]; then
  if [ "$newer" ]; then from=2 to=3; else from=1 to=4; fi
  periods "$t0" "$from" "$to" "$refused" "the board refusing"
fi
# What the owner sees while it waits, between two tries (on 252 between two
# rounds, the timer's: the quick tries leave no time to read it).
waiting() {
  if [ "$newer" ]; then shows SubState auto-restart
  else shows SubState dead && systemctl -q is-active kelvane-retry.timer; fi
}
expect "it waits for its next try$([ "$newer" ] || echo ", between two rounds")" wait_for 120 waiting
systemctl status --full kelvane >status
sed -n 's/^ *\(Active\|TriggeredBy\):/  &/p' status
expect "systemctl status says why it waits" grep -q "refused the handshake (reply 0x5a)" status
# The owner's restart tries at once in every state of the waits, and they
# begin again from it: first where they have grown (between two rounds on
# 252) ...
t=$(now)
systemctl restart kelvane 2>/dev/null
tried() { logged_since 5 "$t" 1 "$refused" && ! systemctl -q is-active kelvane-retry.timer; }
expect "the owner's restart tries at once" tried
again=$(logged_since 30 "$t" 1 "Scheduled restart" && restart_delay "$t" 1)
expect "and a failure right after it is tried again about 15 s later, scaled by $scale (after $again s)" \
  about_15_s "$again"
# ... then as systemd waits to restart it (the quick tries on 252), once
# the board answers.
expect "it waits to restart it" wait_for 30 shows SubState auto-restart
answered=$(now)
register2 0
# systemd logs every start that reached active, whatever came before.
activations=$(journal "$t0" | awk -v to="$answered" '$1 < to && /Started kelvane.service/' | grep -c .)
expect "the unit never became active while refused (started $activations times)" [ "$activations" -eq 0 ]
echo "  the whole wait: $(journal "$t0" | grep -c .) entries in $(since "$t0") s of delays scaled by $scale," \
  "$(count "$t0" "$refused") tries"
systemctl restart kelvane
expect "the owner's restart runs it at once once the board answers ($(since "$answered") s)" runs 3
# A stop that has to kill kelvane, one that SIGTERM does not end (as one
# stuck in the kernel), is a failure: it stays a stop all the same.
if [ -z "$newer" ]; then
  printf '[Service]\nKillSignal=SIGWINCH\nTimeoutStopSec=2s\n' >/etc/systemd/system/kelvane.service.d/stuck.conf
  systemctl daemon-reload
  t=$(now)
  systemctl stop kelvane
  expect "the owner's stop had to kill it ($(state Result))" [ "$(state Result)" = timeout ]
  sleep "$(seconds kelvane-retry.timer OnUnitInactiveSec | awk '{ printf "%d", $1 + 10 }')"
  expect "and it stays stopped past the retry timer's delay" \
    [ "$(count "$t" "Started kelvane.service")/$(systemctl is-active kelvane)" = 0/failed ]
  rm /etc/systemd/system/kelvane.service.d/stuck.conf
  systemctl daemon-reload
fi

step "a thermal zone whose read never returns"
# A FIFO without a writer: opening it blocks for ever, as a hung sensor
# driver would. Each run then ends by the watchdog soon after the board
# answered: no run lasts, so the tries thin out as while the board is away.
hang() { rm "$zone/temp" && mkfifo "$zone/temp"; }
# The zone reads again, as when a hung driver recovers: a run stuck in
# opening the FIFO is let go (a writer comes and goes), and the FIFO goes.
mend() {
  exec 3<>"$zone/temp"
  rm "$zone/temp"
  exec 3>&-
}
# From a start of the owner's, which begins the waits afresh.
systemctl restart kelvane
t=$(now)
hang
expect "the watchdog ends the stuck loop" logged_since 15 "$t" 1 "Watchdog timeout"
hung_for=$(journal "$t" | grep -m1 "Watchdog timeout" | awk -v t="$t" '{ printf "%.1f", $1 - t }')
echo "  the watchdog fired $hung_for s after the zone hung"
if [ "$counts_hangs" ]; then
  if [ "$newer" ]; then from=2 to=3; else from=1 to=4; fi
  periods "$t" "$from" "$to" "Watchdog timeout" "the zone hanging after every start"
fi
mended=$(now)
mend
if runs $((300 / scale + 10)); then
  ok "it feeds the board again $(since "$mended") s after the zone reads (at most $((300 / scale + 10)))"
else
  fail "it did not feed the board within $((300 / scale + 10)) s of the zone reading"
fi
# After a run that lasted, the waits begin again at the next start, so a
# failure soon after it is tried again after the shortest delay, not the
# longest (only systemd 254 and later grow it).
if [ "$counts_hangs" ] && [ "$newer" ]; then
  systemctl restart kelvane
  sleep $((lasting / scale + 2))
  t=$(now)
  hang
  expect "after a run of $(((lasting / scale + 2) * scale)) s, scaled, the watchdog ends the stuck loop twice" \
    logged_since 30 "$t" 2 "Scheduled restart"
  again=$(restart_delay "$t" 2)
  expect "and the second time it is tried again about 15 s later, scaled by $scale (after $again s)" \
    about_15_s "$again"
  mend
  expect "it feeds the board again" runs 70
fi

}

# apt at work: what the package does on removal, upgrade and installation.
packages() {
step "remove, autoremove, purge, install again"
# apt update stays quiet after each: the keyring stays while the source
# file names it, also where the package came as kelvane's recommendation.
expect "apt remove succeeds" apt_get remove kelvane
expect "the service is stopped" sh -c '! systemctl is-active -q kelvane'
expect "apt update stays quiet" apt_update
expect "apt autoremove keeps the repository's keyring" \
  sh -c 'apt-get -q -y autoremove >>apt.log 2>&1 && [ -e "$1" ]' - "$(signed_by)"
expect "apt update stays quiet" apt_update
expect "apt purge succeeds" apt_get purge kelvane
expect "no mask is left" absent /etc/systemd/system/kelvane.service
expect "no enablement link is left" absent /etc/systemd/system/multi-user.target.wants/kelvane.service
expect "apt update stays quiet" apt_update
expect "apt installs it again" apt_install kelvane
expect "it is enabled again" [ "$(systemctl is-enabled kelvane)" = enabled ]
expect "it runs again" runs 10
pid=$(state MainPID)
expect "apt reinstall succeeds" apt_install --reinstall kelvane
expect "reinstalling restarts it" wait_for 10 sh -c "[ \"\$(systemctl show -p MainPID --value kelvane)\" != $pid ]"
expect "and it runs" runs 10

step "the next releases through the repository, two forgeries, and a change of key"
# Each forgery is refused before anything is taken from it, and what apt
# knows of the repository stays as it was, so no upgrade can take it.
for forgery in "tampered:whose Packages changed after signing" "other-key:signed by another key"; do
  serve "${forgery%%:*}"
  expect "apt update refuses the repository ${forgery#*:}" refused
  expect "and apt knows nothing of it" [ "$(version kelvane)/$(candidate)" = "$first/$first" ]
done
# The release after the announcement of the next key (the third, where the
# Pi was off while the announcement was current), signed by the first key
# and the next. A process still running the replaced binary shows its
# executable as deleted.
serve $next
pid=$(state MainPID)
expect "apt update takes release $next, signed by the key the owner has and the next" apt_update
expect "$upgrader upgrade moves to $(released $next)" upgraded_to "$(released $next)" $upgrader
expect "and brings the new key beside the old" trusts $next
expect "the upgrade restarted it" wait_for 10 sh -c "[ \"\$(systemctl show -p MainPID --value kelvane)\" != $pid ]"
expect "with the new program" sh -c \
  '[ "$(readlink /proc/$(systemctl show -p MainPID --value kelvane)/exe)" = /usr/bin/kelvane ]'
expect "it runs" runs 10
expect "it stays enabled" [ "$(systemctl is-enabled kelvane)" = enabled ]
downgraded() { apt_install --allow-downgrades ./kelvane_*.deb && trusts $next; }
expect "apt goes back to the earlier version, and the keys stay" downgraded
systemctl disable --now kelvane 2>/dev/null
expect "$upgrader upgrades a disabled, stopped service" upgraded_to "$(released $next)" $upgrader
expect "it stays disabled" [ "$(systemctl is-enabled kelvane)" = disabled ]
expect "and stopped" [ "$(systemctl is-active kelvane)" = inactive ]
# The first key has expired, and the latest release, signed by the next
# key alone, retires it. The third release brought a new signing subkey of
# the next key, which signs it beside the next key's first: a Pi that
# skipped the third holds the key without it.
serve 4
expect "apt update takes the release signed by the new key alone$([ "$next" = 3 ] ||
  echo ", whose newest subkey the Pi does not hold"), without a warning" apt_update
expect "$upgrader upgrade moves to $latest" upgraded_to "$latest" $upgrader
expect "and apt trusts the new key alone" trusts 4
modprobe -r i2c-dev && modprobe i2c-dev && udevadm settle
expect "a bus device that appears does not start it" [ "$(systemctl is-active kelvane)" = inactive ]
if [ $owner = readme ]; then
  # What the README says to stop taking releases.
  stop() { rm /etc/apt/sources.list.d/kelvane.sources && apt_get purge kelvane-archive-keyring && apt_update quiet; }
  expect "after the owner stops taking releases, apt update stays quiet" stop
fi

step "a system without the groups, nor a udev rule for the bus"
# Plain Debian without i2c-tools: no i2c group, and bus devices that only
# root may open. The unit must still start; kelvane then says what is
# wrong, and runs once the device is given to the group.
apt_get purge kelvane i2c-tools
modprobe -r i2c-dev
groupdel gpio
groupdel i2c
t=$(now)
expect "apt installs it" apt_install ./kelvane_*.deb
expect "the groups were made" sh -c 'getent group gpio && getent group i2c'
expect "kelvane starts and names the problem" logged_since 10 "$t" 1 \
  "cannot open the I2C board at 0x0b: Permission denied (is the user in the i2c group?)"
expect "the unit found its groups" [ "$(count "$t" "status=216/GROUP")" -eq 0 ]
t=$(now)
chgrp i2c "/dev/i2c-$bus"
chmod 0660 "/dev/i2c-$bus"
expect "it runs once the bus belongs to the i2c group" runs 25

}

# The machines' tests run side by side, and the waits take little CPU
# while apt under emulation takes much: the arm64 machine, whose test
# starts first, takes apt's steps first, so that they fall while the armhf
# machines are still in their first steps, and its waits while they run
# apt. Either order leaves the service installed, enabled and running.
if [ "$arch" = arm64 ]; then packages; waits; else waits; packages; fi

step "what the journal said"
journalctl -q -u kelvane -o short-monotonic --no-pager | grep -v "The temperature is" | tail -60 | sed 's/^/  /'
echo "$failures failed"
exit "$failures"
