#!/usr/bin/env bash
# deb_test - build the .deb from BUILD-DIR's CPack configuration into a temp
# folder and check it: its files and conffiles, its maintainer scripts, that
# its binaries are stripped, and that lintian finds no error in it. Then, as
# root, install it for real in an overlay of this machine that only this test
# sees (a private mount namespace over a tmpfs: the machine itself is left as
# it was): its folders and modes, the README's Installing steps, one run as
# the service starts it, removal and purge.
# Usage: deb_test.sh BUILD-DIR README
set -euo pipefail
build=$1
readme=$2
out=$(mktemp -d)
mnt=$(mktemp -d)  # the overlay's mount point (empty again once the namespace ends)
trap 'rm -rf "$out"; rmdir "$mnt"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$out" > "$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort > "$out/files"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | sort > "$out/conffiles"
mkdir "$out/x" && dpkg-deb -x "$deb" "$out/x"

fails=0
check() {  # check DESCRIPTION CONDITION...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fails=1; fi
}
check "every /etc file is a conffile, and every conffile is shipped" \
  diff <(grep '^/etc/' "$out/files") "$out/conffiles"
check "nothing outside /usr and /etc" bash -c "! grep -qvE '^/(usr|etc)/' '$out/files'"
for f in /usr/bin/PMDORVAN /usr/bin/PMDORVN2 /usr/bin/poadmin \
         /usr/libexec/pmdorvan/EXPORT.exe /usr/libexec/pmdorvan/IMPORT.exe \
         /usr/libexec/pmdorvan/podeliver /usr/sbin/pmdorvan-site \
         /usr/share/doc/pmdorvan/examples/site.conf /usr/share/man/man8/pmdorvan-site.8.gz \
         /usr/lib/systemd/system/pmdorvan.timer /etc/pmdorvan/pmdorvan.conf \
         /etc/default/pmdorvan /usr/share/doc/pmdorvan/copyright \
         /usr/share/doc/pmdorvan/changelog.gz /usr/share/man/man8/poadmin.8.gz \
         /usr/share/man/man8/podeliver.8.gz; do
  check "$f in the package" grep -qx "$f" "$out/files"
done
for s in postinst prerm postrm; do
  check "$s script in the package" bash -c "dpkg-deb --ctrl-tarfile '$deb' | tar -t | grep -qx './$s'"
done
# shellcheck disable=SC2317  # run through check
stripped() {  # no symbol table and no debugging sections left in any binary
  local f
  for f in "$out"/x/usr/bin/* "$out"/x/usr/libexec/pmdorvan/*.exe "$out"/x/usr/libexec/pmdorvan/podeliver; do
    ! readelf -S --wide "$f" | grep -qE '\.(symtab|debug_)' || { echo "       not stripped: $f"; return 1; }
  done
}
check "binaries are stripped" stripped

if ! command -v lintian > /dev/null; then
  echo "FAIL lintian is missing (./scripts/deps installs it)"
  fails=1
else
  lintian --tag-display-limit 0 "$deb" > "$out/lintian" 2>&1 || true
  grep -v 'running with root privileges' "$out/lintian" | sed 's/^/       lintian: /' || true
  check "lintian reports no error and no warning" bash -c "! grep -qE '^[EW]: ' '$out/lintian'"
fi

# ---- installed for real, in an overlay of this machine ----
if [ "$(id -u)" != 0 ] || ! command -v unshare > /dev/null; then
  echo "skip the installation in an overlay of this machine: it needs root and unshare"
  [ $fails = 0 ] && exit 77
  exit $fails
fi
# The overlay shows the root file system only: the system's folders must be on it.
for d in /usr /etc /var /var/lib; do
  if [ "$(stat -c %d "$d")" != "$(stat -c %d /)" ]; then
    echo "FAIL $d is a file system of its own: the overlay of / would not show it"
    exit 1
  fi
done
# The README's Installing block, as it stands.
awk '/^<!-- test: installing/ {armed = 1; next}
     armed && /^```/ {if (inside) exit; inside = 1; next}
     inside {print}' "$readme" > "$out/installing.sh"
check "README has a marked Installing block" test -s "$out/installing.sh"
cp "$deb" "$out/pmdorvan.deb"

cat > "$out/inside.sh" <<'INSIDE'
# Runs as root inside the overlay: installs, sets up, runs, removes, purges.
set -uo pipefail
t=/tmp/pmd-deb-test
fails=0
check() {
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fails=1; fi
}
dpkg -i $t/pmdorvan.deb > $t/dpkg.log 2>&1 || { cat $t/dpkg.log; echo "FAIL dpkg -i"; exit 1; }
echo "ok   dpkg -i"
check "system user pmdorvan made, no login, home the state folder" \
  bash -c 'IFS=: read -r _ _ uid _ _ home shell < <(getent passwd pmdorvan) &&
           [ "$uid" -lt 1000 ] && [ "$home" = /var/lib/pmdorvan ] && [ "$shell" = /usr/sbin/nologin ]'
for d in /var/lib/pmdorvan /var/lib/pmdorvan/work /var/log/pmdorvan; do
  check "$d made, pmdorvan's alone (700)" test "$(stat -c '%a %U' $d)" = "700 pmdorvan"
done
check "/var/lib/pmdorvan-metrics made, pmdorvan's, readable by others (755)" \
  test "$(stat -c '%a %U' /var/lib/pmdorvan-metrics)" = "755 pmdorvan"
check "timer enabled" test -L /etc/systemd/system/timers.target.wants/pmdorvan.timer

# The Installing steps, as it says: first as a user who has sudo, then afresh
# as root on a machine without sudo (the sudo command masked in a mount
# namespace of its own). The three passwords come on standard input.
as_pmdorvan() { setpriv --reuid=pmdorvan --regid=pmdorvan --init-groups "$@"; }
sudo=$(command -v sudo) || { echo "FAIL sudo is missing (./scripts/deps installs it)"; exit 1; }
useradd --system --no-create-home --home-dir /nonexistent --shell /bin/bash pmdop
echo 'pmdop ALL=(ALL:ALL) NOPASSWD: ALL' > /etc/sudoers.d/pmd-deb-test
chmod 440 /etc/sudoers.d/pmd-deb-test
printf 'poa-pw\ndorvan-pw\nadmin-pw\n' |
  setpriv --reuid=pmdop --regid=pmdop --init-groups env HOME=/tmp PATH=/usr/local/bin:/usr/bin:/bin \
    bash -c 'set -euo pipefail; cd /tmp; . /tmp/pmd-deb-test/installing.sh' > $t/steps.out 2>&1
check "the README's Installing steps succeed as a user with sudo" test $? = 0 || sed 's/^/       /' $t/steps.out
check "with sudo: the post office is pmdorvan's, the credentials file root's alone" \
  bash -c "[ -z \"\$(find /var/lib/pmdorvan/po ! -user pmdorvan -print -quit)\" ] &&
           [ \"\$(stat -c '%a %U' /etc/pmdorvan/credentials)\" = '600 root' ]"
rm -f /etc/sudoers.d/pmd-deb-test
userdel pmdop
rm -rf /var/lib/pmdorvan/po /etc/pmdorvan/credentials
printf 'poa-pw\ndorvan-pw\nadmin-pw\n' |
  unshare --mount --propagation private sh -c 'mount --bind /dev/null "$1" &&
    exec bash -c "set -euo pipefail; cd /; . /tmp/pmd-deb-test/installing.sh"' nosudo "$sudo" > $t/steps.out 2>&1
check "the README's Installing steps succeed as root without sudo" test $? = 0 || sed 's/^/       /' $t/steps.out
check "credentials file is root's alone (600)" test "$(stat -c '%a %U' /etc/pmdorvan/credentials)" = "600 root"
check "the post office is pmdorvan's" \
  bash -c "[ -z \"\$(find /var/lib/pmdorvan/po ! -user pmdorvan -print -quit)\" ]"
echo alice-pw | as_pmdorvan poadmin adduser /var/lib/pmdorvan/po alice - > /dev/null
as_pmdorvan poadmin send /var/lib/pmdorvan/po alice --to "bob at POB" --subject "first run" --text hello > /dev/null

# One run as systemd starts it: the unit's user, environment and environment
# file, credential (a copy that the user reads) and command line, from the
# root folder with the unit's umask, no privileges, and its file system
# sandbox (systemd is not running here): the whole tree read-only but for the
# unit's state, log and ReadWritePaths= folders, a /tmp of its own.
creds=$(mktemp -d /run/pmd-creds.XXXXXX)
cp /etc/pmdorvan/credentials $creds/pmdorvan
chown -R pmdorvan: $creds
unit=/usr/lib/systemd/system/pmdorvan.service
user=$(sed -n 's/^User=//p' $unit)
writable=$( { sed -n 's/^StateDirectory=//p' $unit | tr ' ' '\n' | sed 's|^|/var/lib/|'
              sed -n 's/^LogsDirectory=//p' $unit | tr ' ' '\n' | sed 's|^|/var/log/|'
              sed -n 's/^ReadWritePaths=-\{0,1\}//p' $unit | tr ' ' '\n'; } | tr '\n' ' ')
check "the unit keeps the whole system read-only (ProtectSystem=strict)" grep -qx 'ProtectSystem=strict' $unit
rc=0
# Its commands one after the other, as a oneshot runs them.
while read -r cmd; do
  (set -a; eval "$(sed -n 's/^Environment=//p' $unit)"; . /etc/default/pmdorvan; set +a
   cd / && umask 077 &&
   unshare --mount --propagation private sh -c '
     for d in $1; do mount --bind "$d" "$d"; done
     mount -o remount,bind,ro / && mount -t tmpfs -o mode=1777 tmpfs /tmp &&
     shift && exec "$@"' sandbox "$writable" \
     setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs \
     env -u TMP CREDENTIALS_DIRECTORY=$creds $cmd) < /dev/null >> $t/run.out 2>&1 || { rc=$?; break; }
done < <(sed -n 's/^ExecStart=//p' $unit)
check "the service's run succeeds in its sandbox (exit code $rc)" test $rc = 0
check "the service runs PMDORVN2" grep -q '^PMDORVN2 ' $t/run.out
[ $rc = 0 ] || sed 's/^/       /' $t/run.out
check "without a site description the outbox is not handed over, and the run says so" \
  grep -q 'no site description /etc/pmdorvan/site.conf' $t/run.out
metrics=/var/lib/pmdorvan-metrics/pmdorvan.prom
check "the run left its metrics file, which passes promtool" \
  bash -c "promtool check metrics < $metrics"
check "the metrics name the clean run and the one message it sent" \
  bash -c "grep -qx 'pmdorvan_last_run_exit_code 0' $metrics &&
           grep -qx 'pmdorvan_last_run_messages{fate=\"sent\"} 1' $metrics"
check "the message went out, wrapped for POB's gateway" \
  bash -c "setpriv --reuid=pmdorvan --regid=pmdorvan --init-groups poadmin list /var/lib/pmdorvan/po outbox |
           grep -q 'dorvanb@pob.example'"

# podeliver as the MTA's pipe service runs it: as pmdorvan, a map line for
# ADMIN, one message on standard input.
echo "admin@poa.example /var/lib/pmdorvan/po ADMIN any" > $t/podeliver.map
chmod 644 $t/podeliver.map
printf 'From: peer@pob.example\nTo: admin@poa.example\nSubject: by the MTA\n\nhello\n' |
  as_pmdorvan /usr/libexec/pmdorvan/podeliver --client=10.0.0.2 $t/podeliver.map admin@poa.example
check "podeliver stores a message as pmdorvan (exit code $?)" test $? = 0
check "the message is in ADMIN's mailbox" \
  bash -c "setpriv --reuid=pmdorvan --regid=pmdorvan --init-groups poadmin list /var/lib/pmdorvan/po ADMIN |
           grep -q 'by the MTA'"

# A site's description and the map that pmdorvan-site writes: purge takes them.
cp /usr/share/doc/pmdorvan/examples/site.conf /etc/pmdorvan/site.conf
echo "admin@poa.example /var/lib/pmdorvan/po ADMIN any" > /etc/pmdorvan/podeliver.map
dpkg -r pmdorvan > $t/dpkg.log 2>&1 || { cat $t/dpkg.log; echo "FAIL dpkg -r"; fails=1; }
check "removal disables the timer" test ! -e /etc/systemd/system/timers.target.wants/pmdorvan.timer
check "removal leaves the configuration" test -e /etc/pmdorvan/pmdorvan.conf
dpkg --purge pmdorvan > $t/purge.log 2>&1 || { cat $t/purge.log; echo "FAIL dpkg --purge"; fails=1; }
check "purge tells of the post office it keeps" grep -q 'holds a post office' $t/purge.log
check "purge keeps the system user" bash -c "getent passwd pmdorvan > /dev/null"
exit $fails
INSIDE

# Inside a private mount namespace: a tmpfs holds the overlay's upper layer,
# so every write of the installation lands there and goes with the namespace.
rc=0
# shellcheck disable=SC2016  # expanded by the inner shell
unshare --mount --propagation private bash -c '
  set -eu
  o=$1
  mount -t tmpfs -o size=512m,mode=0700 pmd-deb-test "$o"
  mkdir "$o/upper" "$o/work" "$o/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$o/upper,workdir=$o/work" "$o/root"
  mount --bind /proc "$o/root/proc"
  mount --bind /dev "$o/root/dev"
  mkdir -p "$o/root/tmp/pmd-deb-test"
  cp "$2/pmdorvan.deb" "$2/installing.sh" "$2/inside.sh" "$o/root/tmp/pmd-deb-test/"
  rc=0
  chroot "$o/root" env -u TMP bash /tmp/pmd-deb-test/inside.sh || rc=$?
  # What the package and its runs left behind, outside the package manager
  # own records, its caches and this test: nothing but the operator post office
  # and the system user (the account files, their backups and lock, also of
  # the sudo user that the test made and removed, and a
  # lock of adduser under /run, which is empty at every boot).
  cd "$o/upper"
  left=$(find . \( -path ./var/lib/dpkg -o -path ./var/cache -o -path ./tmp -o -path ./var/log/dpkg.log \
                   -o -path ./var/lib/pmdorvan/po -o -path ./var/log/apt \
                   -o -regex "\./etc/g?shadow-?" -o -regex "\./etc/\(passwd\|group\|subuid\|subgid\)-?" \
                   -o -path ./etc/.pwd.lock -o -path ./run \) -prune -o \
              ! -type d -print | sort)
  if [ -z "$left" ] && [ -e var/lib/pmdorvan/po/postoffice.db ] && [ -z "$(ls -A var/lib/pmdorvan | grep -vx po)" ]; then
    echo "ok   purge leaves nothing but the post office that the operator made"
  else
    echo "FAIL purge left: $left $(ls -A var/lib/pmdorvan 2>/dev/null | tr "\n" " ")"
    rc=1
  fi
  exit $rc
' pmd-deb-test "$mnt" "$out" || rc=$?
[ $rc = 0 ] || fails=1
exit $fails
