#!/usr/bin/env bash
# Checks the Debian package built from the release build:
#   scripts/package-test.sh [BUILD_DIR]
# lintian (no error tags), systemd-analyze verify of the unit, then, as root, an install test:
# install, run the installed executable as the service user on the simulator's ring with the
# packaged configuration (its paths moved under a temporary root: systemd does not run services
# here), upgrade to a package of a higher revision keeping the edited configuration and the
# database, remove, purge, and compare the machine with what it was before.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$(cd "${1:-build}" && pwd)

work=$(mktemp -d)
pids=()
installed_here=0
cleanup() {
  local status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ "$installed_here" = 1 ] && dpkg-query -W vembra-collector >/dev/null 2>&1; then
    echo "packaging: purging the package after a failure" >&2
    dpkg -P vembra-collector >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

fail() { echo "packaging: FAIL: $*" >&2; exit 1; }

VEMBRA_DEB_REVISION=1 ./scripts/package-deb.sh "$build" "$work/r1" >/dev/null 2>&1
VEMBRA_DEB_REVISION=2 ./scripts/package-deb.sh "$build" "$work/r2" >/dev/null 2>&1
deb1=$(ls "$work"/r1/vembra-collector_*-1_*.deb)
deb2=$(ls "$work"/r2/vembra-collector_*-2_*.deb)

# lintian: error tags fail the stage; the warnings and notes left are listed in the README.
lintian_out=$(lintian --pedantic -I "$deb1" 2>&1 | grep -v '^running with root' || true)
tags=$(printf '%s\n' "$lintian_out" | grep -E '^[EWIP]: ' || true)
printf '%s\n' "$tags" | sed '/^$/d; s/^/packaging: lintian: /'
if printf '%s\n' "$tags" | grep -q '^E: '; then
  printf '%s\n' "$lintian_out" >&2
  fail "lintian reports errors"
fi

# The unit as shipped, pointed at the built executable: the installed one is checked below.
mkdir -p "$work/unit"
sed "s|^ExecStart=/usr/bin/vembra-collector|ExecStart=$build/vembra-collector|" \
  packaging/vembra-collector.service >"$work/unit/vembra-collector.service"
systemd-analyze verify --man=no "$work/unit/vembra-collector.service" ||
  fail "systemd-analyze verify"
echo "packaging: systemd-analyze verify: ok"

if [ "$(id -u)" -ne 0 ]; then
  echo "packaging: install test SKIPPED: it installs, upgrades and purges the package and needs root"
  exit 0
fi
if dpkg-query -W -f='${Status}' vembra-collector 2>/dev/null | grep -q 'installed'; then
  echo "packaging: install test SKIPPED: vembra-collector is installed on this machine; not touching it"
  exit 0
fi
for p in /etc/vembra /var/lib/vembra /var/log/vembra; do
  [ -e "$p" ] && { echo "packaging: install test SKIPPED: $p exists; not touching it"; exit 0; }
done

# What the package may touch, before and after.
snapshot() {
  {
    getent passwd vembra || true
    getent group vembra || true
    getent group www-data || true
    dpkg-statoverride --list '/etc/vembra*' || true
    find /etc/vembra /var/lib/vembra /var/log/vembra /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
      /var/lib/systemd/deb-systemd-helper-masked /usr/bin/vembra-collector \
      /usr/share/man/man1/vembra-collector.1.gz /usr/share/bash-completion/completions/vembra-collector \
      /usr/share/doc/vembra-collector /lib/systemd/system/vembra-collector.service \
      -printf '%p %M %u %g\n' 2>/dev/null || true
  } | sort
}
snapshot >"$work/before"

installed_here=1
dpkg -i "$deb1" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i $deb1"; }

# The system user, the protected configuration, the secret and the dashboard token.
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd vembra) || fail "no user vembra"
[ "$uid" -lt 1000 ] || fail "vembra is not a system user (uid $uid)"
[ "$home" = /nonexistent ] || fail "vembra has a home: $home"
case $shell in */nologin | */false) ;; *) fail "vembra has a login shell: $shell" ;; esac
[ "$(stat -c '%a %U %G' /etc/vembra/collector.toml)" = "640 root vembra" ] ||
  fail "collector.toml: $(stat -c '%a %U %G' /etc/vembra/collector.toml)"
[ "$(stat -c '%a %U %G' /etc/vembra/secret.env)" = "640 root vembra" ] ||
  fail "secret.env: $(stat -c '%a %U %G' /etc/vembra/secret.env)"
[ "$(stat -c '%a %U %G' /etc/vembra/dashboard-token)" = "600 root root" ] ||
  fail "dashboard-token: $(stat -c '%a %U %G' /etc/vembra/dashboard-token)"
[ "$(stat -c '%a %U %G' /var/lib/vembra)" = "750 vembra vembra" ] || fail "/var/lib/vembra"
[ "$(stat -c '%a %U %G' /var/log/vembra)" = "2770 vembra www-data" ] ||
  fail "/var/log/vembra: $(stat -c '%a %U %G' /var/log/vembra)"
grep -Eq '^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+$' /etc/vembra/dashboard-token ||
  fail "dashboard-token is not a token"
[ "$(/usr/bin/vembra-collector version)" = "vembra-collector v$(dpkg-query -W -f='${Version}' vembra-collector | sed 's/-[^-]*$//')" ] ||
  fail "the installed executable's version is not the package's"
man -w vembra-collector >/dev/null || fail "no manual page"
completed=$(bash -c 'source /usr/share/bash-completion/completions/vembra-collector
  COMP_WORDS=(vembra-collector se); COMP_CWORD=1; _vembra_collector; echo "${COMPREPLY[*]}"
  COMP_WORDS=(vembra-collector serve -add); COMP_CWORD=2; _vembra_collector; echo "${COMPREPLY[*]}"')
[ "$completed" = $'serve\n-addr' ] || fail "bash completion gave: $completed"
systemd-analyze verify /lib/systemd/system/vembra-collector.service || fail "installed unit"
security=$(systemd-analyze security --offline=yes /lib/systemd/system/vembra-collector.service 2>&1 |
  sed -n 's/.*Overall exposure level for vembra-collector.service: *//p')
echo "packaging: systemd-analyze security: $security"

# The installed executable as the service user, on the packaged configuration with its paths
# under a temporary root, reading the simulator's ring.
root="$work/root"
mkdir -p "$root/etc/vembra" "$root/dev/shm" "$root/var/lib/vembra" "$root/tmp"
chmod 755 "$work"
sed -e "s|\"/var/log/vembra/|\"$root/tmp/|; t" -e "s|\"/dev/shm/|\"$root/dev/shm/|" \
  -e "s|\"/var/lib/vembra/|\"$root/var/lib/vembra/|" /etc/vembra/collector.toml \
  >"$root/etc/vembra/collector.toml"
grep -q "$root/var/lib/vembra/traces.db" "$root/etc/vembra/collector.toml" ||
  fail "the packaged configuration has no database path to move"
"$build/tools/vembra-sim" -ring "$root/dev/shm/vembra" -create -capacity $((1 << 20)) -writers 0 >/dev/null
chown -R vembra:vembra "$root/var/lib/vembra" "$root/dev/shm"
"$build/tools/vembra-sim" -ring "$root/dev/shm/vembra" -payload trace -writers 1 -rate 50 -count 0 \
  >/dev/null 2>&1 &
pids+=($!)
# A port no other test picks on purpose; a clash shows as a serve that did not start.
port=$((20000 + RANDOM % 20000))
# setpriv execs in place, so the signal below reaches serve itself. The secret comes from the
# environment file, as the unit's EnvironmentFile= gives it.
env $(grep -E '^[A-Z_]+=' /etc/vembra/secret.env) \
  setpriv --reuid=vembra --regid=vembra --init-groups /usr/bin/vembra-collector serve \
  -c "$root/etc/vembra/collector.toml" -addr "127.0.0.1:$port" >"$work/serve.log" 2>&1 &
serve=$!
pids+=("$serve")
health=""
for _ in $(seq 1 150); do
  health=$(curl -fsS "http://127.0.0.1:$port/api/v1/health" 2>/dev/null || true)
  printf '%s' "$health" | grep -Eq '"(trace_count|traces)":[1-9]' && break
  sleep 0.2
done
# The installed status command reads the same configuration; no release site is asked.
# It exits 1 when something needs the operator: here the unit, which systemd does not run on a
# test machine, may; the report is checked below.
report=$(VEMBRA_RELEASE_BASE=http://127.0.0.1:1 /usr/bin/vembra-collector status \
  -c "$root/etc/vembra/collector.toml" -addr "127.0.0.1:$port") || true
printf '%s\n' "$report" | grep -q 'NOT THIS INSTALLATION' &&
  { printf '%s\n' "$report" >&2; fail "status takes the installed service for another"; }
stored=$(printf '%s\n' "$report" | sed -n 's/.*ok   (HTTP 200, \([0-9]*\) traces stored)/\1/p')
printf '%s\n' "$report" | grep -q '^  service vembra-collector.service  ' ||
  { printf '%s\n' "$report" >&2; fail "status does not show the installed service"; }
if [ "${stored:-0}" -le 0 ]; then
  cat "$work/serve.log" >&2
  printf '%s\n%s\n' "$health" "$report" >&2
  fail "no traces stored"
fi
kill -TERM "$serve"
wait "$serve" || { cat "$work/serve.log" >&2; fail "serve did not stop cleanly"; }
grep -q "Serve stopped cleanly" "$work/serve.log" || fail "no clean stop line"
echo "packaging: installed executable stored $stored traces from the ring as user vembra"

# update leaves a packaged executable to the package manager, without asking the release site.
set +e
refusal=$(VEMBRA_RELEASE_BASE=http://127.0.0.1:1 /usr/bin/vembra-collector update 2>&1)
status=$?
set -e
[ "$status" -eq 1 ] && printf '%s' "$refusal" | grep -q 'apt install --only-upgrade vembra-collector' ||
  fail "update on the packaged executable: exit $status: $refusal"

# An operator's edit and a database the upgrade must keep.
echo "# kept across upgrades" >>/etc/vembra/collector.toml
setpriv --reuid=vembra --regid=vembra --init-groups /usr/bin/vembra-collector import -f testdata/sample.jsonl \
  -s /var/lib/vembra/traces.db >/dev/null 2>&1
conf_sum=$(sha256sum </etc/vembra/collector.toml)
db_sum=$(sha256sum </var/lib/vembra/traces.db)
secret_sum=$(sha256sum </etc/vembra/secret.env)

dpkg --force-confold -i "$deb2" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "upgrade"; }
[ "$(dpkg-query -W -f='${Version}' vembra-collector)" = "$(dpkg-deb -f "$deb2" Version)" ] ||
  fail "not upgraded"
[ "$(sha256sum </etc/vembra/collector.toml)" = "$conf_sum" ] || fail "upgrade lost the edited configuration"
[ "$(sha256sum </var/lib/vembra/traces.db)" = "$db_sum" ] || fail "upgrade changed the database"
[ "$(sha256sum </etc/vembra/secret.env)" = "$secret_sum" ] || fail "upgrade replaced the secret"
[ "$(stat -c '%a %G' /etc/vembra/collector.toml)" = "640 vembra" ] || fail "upgrade reset the configuration's mode"

dpkg -r vembra-collector >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "remove"; }
[ ! -e /usr/bin/vembra-collector ] || fail "remove left the executable"
[ "$(sha256sum </etc/vembra/collector.toml)" = "$conf_sum" ] || fail "remove lost the configuration"
[ "$(sha256sum </var/lib/vembra/traces.db)" = "$db_sum" ] || fail "remove lost the database"

dpkg -P vembra-collector >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "purge"; }
installed_here=0
snapshot >"$work/after"
diff -u "$work/before" "$work/after" >&2 || fail "purge did not leave the machine as it was"
echo "packaging: install, run, upgrade, remove and purge: ok"
