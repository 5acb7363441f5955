#!/usr/bin/env bash
# two_sites_test - the README's "Two real sites" as it stands, on two machines
# made here: two network namespaces joined by a veth pair (A 192.0.2.1, B
# 192.0.2.2), each with an overlay of this machine's root of its own (a
# private mount namespace over a tmpfs, as in deb_test.sh: the machine itself
# is left as it was), the .deb installed in it and Postfix running as the
# system's. The README's two blocks run on both (on B with the first line its
# comment gives), the fingerprints that the first prints handed to the other
# machine's second. Then the service's runs, its unit's ExecStart lines one
# after the other as pmdorvan under no_new_privs, carry mail both ways; with
# A's MTA stopped a run keeps the mail in the outbox and ends non-zero at once;
# started again, the mail arrives once. Every process started is stopped by
# its pid. Usage: two_sites_test.sh BUILD-DIR README
set -uo pipefail
build=$1
readme=$2
if [ "$(id -u)" != 0 ] || ! command -v unshare nsenter ip postfix > /dev/null; then
  echo "skip: two machines need root, unshare, nsenter, ip and Postfix"
  exit 77
fi
for d in /usr /etc /var /var/lib; do
  if [ "$(stat -c %d "$d")" != "$(stat -c %d /)" ]; then
    echo "FAIL $d is a file system of its own: the overlay of / would not show it"
    exit 1
  fi
done
out=$(mktemp -d /tmp/pmd-two-sites.XXXXXX)
fails=0
check() {  # check DESCRIPTION CONDITION...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fails=1; fi
}

declare -A holder mnt ns
# shellcheck disable=SC2317  # run by the trap
finish() {
  local m pid
  for m in a b; do
    [ -n "${holder[$m]:-}" ] || continue
    pid=$(in_m "$m" cat /var/spool/postfix/pid/master.pid 2> /dev/null | tr -dc 0-9)
    in_m "$m" postfix stop > /dev/null 2>&1
    if [ -n "$pid" ]; then
      for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2> /dev/null
    fi
    kill "${holder[$m]}" 2> /dev/null
    wait "${holder[$m]}" 2> /dev/null
    rmdir "${mnt[$m]}" 2> /dev/null
  done
  for m in a b; do [ -z "${ns[$m]:-}" ] || ip netns del "${ns[$m]}" 2> /dev/null; done
  if [ "$fails" = 0 ]; then rm -rf "$out"; else echo "the run's files are kept in $out"; fi
}
trap finish EXIT

# ---- the package and the README's blocks ----
cpack --config "$build/CPackConfig.cmake" -B "$out/pkg" > "$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; exit 1; }
mkdir "$out/files"
cp "$out"/pkg/*.deb "$out/files/pmdorvan.deb"
block() {  # block NAME: the fenced block after the marker line
  awk -v m="<!-- test: $1 " 'index($0, m) == 1 {armed = 1; next}
       armed && /^```/ {if (inside) exit; inside = 1; next}
       inside {print}' "$readme"
}
block two-real-sites-1 > "$out/files/block1-a.sh"
block two-real-sites-2 > "$out/files/block2.sh"
first=$(head -n 1 "$out/files/block1-a.sh")
line_b=$(sed -n 's/^# on B: //p' "$out/files/block1-a.sh")
check "README has both blocks, the first line for A and the line for B" \
  test -s "$out/files/block2.sh" -a "${first%% *}" = po=POA -a "${line_b%% *}" = po=POB
[ "$fails" = 0 ] || exit 1
{ echo "$line_b"; tail -n +2 "$out/files/block1-a.sh"; } > "$out/files/block1-b.sh"
{ echo "$first"; cat "$out/files/block2.sh"; } > "$out/files/block2-a.sh"
{ echo "$line_b"; cat "$out/files/block2.sh"; } > "$out/files/block2-b.sh"

# One run of the service as systemd starts it: the unit's user, environment and
# credential (a copy that the user reads), its ExecStart lines in order under
# no_new_privs, from / with the unit's umask. Prints its time in seconds last.
cat > "$out/files/service.sh" <<'EOF'
unit=/usr/lib/systemd/system/pmdorvan.service
user=$(sed -n 's/^User=//p' $unit)
creds=$(mktemp -d /run/pmd-creds.XXXXXX)
cp /etc/pmdorvan/credentials "$creds/pmdorvan"
chown -R "$user:" "$creds"
start=$(date +%s.%N)
rc=0
while read -r cmd; do
  (set -a; eval "$(sed -n 's/^Environment=//p' $unit)"; . /etc/default/pmdorvan; set +a
   cd / && umask 077 &&
   setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs \
     env -u TMP CREDENTIALS_DIRECTORY="$creds" $cmd) < /dev/null || { rc=$?; break; }
done < <(sed -n 's/^ExecStart=//p' $unit)
rm -rf "$creds"
echo "seconds: $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.1f", e - s}')"
exit $rc
EOF

# ---- two machines ----
in_m() {  # in_m a|b CMD...: CMD as root on the machine
  local m=$1; shift
  nsenter --target "${holder[$m]}" --mount --net -- chroot "${mnt[$m]}/root" \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}
as_pm() { local m=$1; shift; in_m "$m" setpriv --reuid=pmdorvan --regid=pmdorvan --init-groups "$@"; }
ns[a]=pmdts-a$$ ns[b]=pmdts-b$$
if ! { ip netns add "${ns[a]}" && ip netns add "${ns[b]}" &&
       ip link add pmdva netns "${ns[a]}" type veth peer name pmdvb netns "${ns[b]}" &&
       ip -n "${ns[a]}" addr add 192.0.2.1/24 dev pmdva && ip -n "${ns[b]}" addr add 192.0.2.2/24 dev pmdvb &&
       ip -n "${ns[a]}" link set pmdva up && ip -n "${ns[b]}" link set pmdvb up &&
       ip -n "${ns[a]}" link set lo up && ip -n "${ns[b]}" link set lo up; }; then
  echo "FAIL cannot make two network namespaces joined by a veth pair"
  fails=1
  exit 1
fi
for m in a b; do
  mnt[$m]=$(mktemp -d /tmp/pmd-two-sites-root.XXXXXX)
  # shellcheck disable=SC2016  # the machine's own shell expands it
  ip netns exec "${ns[$m]}" unshare --mount --propagation private bash -c '
    set -e
    o=$1
    mount -t tmpfs -o size=512m,mode=0700 pmd-two-sites "$o"
    mkdir "$o/upper" "$o/work" "$o/root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$o/upper,workdir=$o/work" "$o/root"
    mount --bind /proc "$o/root/proc"
    mount --bind /dev "$o/root/dev"
    mount -t tmpfs -o mode=0755 pmd-two-sites-run "$o/root/run"
    mkdir -p "$o/root/tmp/pmd"
    cp "$2"/* "$o/root/tmp/pmd/"
    echo $$ > "$3"
    exec sleep infinity' two-sites "${mnt[$m]}" "$out/files" "$out/ready-$m" &
  for _ in $(seq 100); do [ -s "$out/ready-$m" ] && break; sleep 0.1; done
  holder[$m]=$(cat "$out/ready-$m" 2> /dev/null)
  [ -n "${holder[$m]}" ] || { echo "FAIL machine $m does not come up"; fails=1; exit 1; }
done

# Each machine: the package, and Postfix as Debian's "Internet Site" leaves it
# (its main.cf from the package's templates, the domain among its own
# destinations), started as the system's.
for m in a b; do
  dom=po$m.example
  in_m "$m" bash -c "
    dpkg -i /tmp/pmd/pmdorvan.deb > /tmp/pmd/dpkg.log 2>&1 || { cat /tmp/pmd/dpkg.log; exit 1; }
    cat /usr/share/postfix/main.cf.debian /usr/share/postfix/main.cf.tls > /etc/postfix/main.cf &&
    postconf -e 'myhostname = mx.$dom' 'mydomain = $dom' 'myorigin = \$mydomain' \
      'mydestination = \$myhostname, $dom, localhost' 'inet_protocols = ipv4' 'maillog_file = /var/log/mail.log' &&
    /usr/lib/postfix/configure-instance.sh - > /dev/null 2>&1
    postfix start > /tmp/pmd/postfix.log 2>&1 || { cat /tmp/pmd/postfix.log; exit 1; }" ||
    { echo "FAIL machine $m: the package or Postfix"; fails=1; exit 1; }
done
echo "ok   two machines, the package installed on each, Postfix running"

# ---- the README's blocks ----
printf 'poa-pw\npoa-dorvan-pw\npoa-admin-pw\n' | in_m a bash -euo pipefail /tmp/pmd/block1-a.sh > "$out/a-1.out" 2>&1
check "block 1 on A" test $? = 0 || sed 's/^/       /' "$out/a-1.out"
printf 'pob-pw\npob-dorvan-pw\npob-admin-pw\n' | in_m b bash -euo pipefail /tmp/pmd/block1-b.sh > "$out/b-1.out" 2>&1
check "block 1 on B" test $? = 0 || sed 's/^/       /' "$out/b-1.out"
fp_a=$(sed -n 's/^pmdorvan-site: fingerprint (SHA-256) of [^ ]*: //p' "$out/a-1.out")
fp_b=$(sed -n 's/^pmdorvan-site: fingerprint (SHA-256) of [^ ]*: //p' "$out/b-1.out")
check "each prints its MTA's fingerprint" test ${#fp_a} = 95 -a ${#fp_b} = 95 -a "$fp_a" != "$fp_b"
check "the MTA's private key is root's alone (600)" \
  test "$(in_m a stat -c '%a %U' /etc/postfix/pmdorvan-mta.key)" = "600 root"
echo "$fp_b" | in_m a bash -euo pipefail /tmp/pmd/block2-a.sh > "$out/a-2.out" 2>&1
check "block 2 on A, with B's fingerprint" test $? = 0 || sed 's/^/       /' "$out/a-2.out"
echo "$fp_a" | in_m b bash -euo pipefail /tmp/pmd/block2-b.sh > "$out/b-2.out" 2>&1
check "block 2 on B, with A's fingerprint" test $? = 0 || sed 's/^/       /' "$out/b-2.out"
check "apply printed what it changed and reloaded Postfix" \
  bash -c "grep -q 'main.cf: relay_domains = poa.example' '$out/a-2.out' && grep -q 'Postfix reloaded' '$out/a-2.out'"
in_m a pmdorvan-site apply > "$out/a-3.out" 2>&1
check "apply once more changes nothing" grep -qx 'pmdorvan-site: nothing to change' "$out/a-3.out"

# ---- mail both ways, carried by the service's runs ----
service() {  # service a|b: one run; its output in $out/run-M-N.out
  local n=$((${runs[$1]:-0} + 1))
  runs[$1]=$n
  last=$out/run-$1-$n.out
  in_m "$1" bash /tmp/pmd/service.sh > "$last" 2>&1
}
declare -A runs
quiet() {  # quiet: both MTAs' queues empty (within 60 s)
  local i
  for i in $(seq 120); do
    in_m a postqueue -p 2>&1 | grep -q 'Mail queue is empty' &&
      in_m b postqueue -p 2>&1 | grep -q 'Mail queue is empty' && return 0
    [ $((i % 10)) = 0 ] && { in_m a postqueue -f; in_m b postqueue -f; }
    sleep 0.5
  done
  return 1
}
has() {  # has a|b BOX SUBJECT: how many messages with SUBJECT are in BOX
  as_pm "$1" poadmin list /var/lib/pmdorvan/po "$2" | grep -c " $3\$"
}
count() {  # count a|b BOX: the messages in BOX
  as_pm "$1" poadmin list /var/lib/pmdorvan/po "$2" | awk '$1 ~ /^[0-9]+$/' | wc -l
}
echo bob-pw | as_pm b poadmin adduser /var/lib/pmdorvan/po bob - > /dev/null
echo alice-pw | as_pm a poadmin adduser /var/lib/pmdorvan/po alice - > /dev/null
as_pm a poadmin send /var/lib/pmdorvan/po alice --to "bob at POB" --subject Hello --text "Hi Bob" > /dev/null
service a
check "A's run (gateway, then the hand-over) succeeds under no_new_privs" test $? = 0 || sed 's/^/       /' "$last"
check "A's outbox is empty after its run" test "$(as_pm a poadmin list /var/lib/pmdorvan/po outbox)" = "(no messages)"
quiet || echo "FAIL the MTAs still hold mail after a minute"
service b
check "B's run succeeds" test $? = 0 || sed 's/^/       /' "$last"
check "alice's Hello is in bob's mailbox at POB" test "$(has b bob Hello)" = 1
as_pm b poadmin send /var/lib/pmdorvan/po bob --to "alice at POA" --subject "Re: Hello" --text "Hi Alice" > /dev/null
service b
quiet || echo "FAIL the MTAs still hold mail after a minute"
service a
check "bob's reply is in alice's mailbox at POA" test "$(has a alice "Re: Hello")" = 1
check "A sent to B only over TLS with B's pinned certificate" \
  in_m a grep -q 'Verified TLS connection established to 192.0.2.2' /var/log/mail.log
check "B sent to A only over TLS with A's pinned certificate" \
  in_m b grep -q 'Verified TLS connection established to 192.0.2.1' /var/log/mail.log

# ---- the MTA down ----
in_m a postfix stop > /dev/null 2>&1
for _ in $(seq 50); do in_m a postfix status > /dev/null 2>&1 || break; sleep 0.2; done
as_pm a poadmin send /var/lib/pmdorvan/po alice --to "bob at POB" --subject "While down" --text "later" > /dev/null
service a
rc=$?
secs=$(sed -n 's/^seconds: //p' "$last")
check "with A's MTA stopped the run ends non-zero ($rc) within $secs s" \
  awk -v rc="$rc" -v s="${secs:-999}" 'BEGIN {exit !(rc != 0 && s < 30)}'
check "and says so in one line: $(grep '^pmdorvan-site:' "$last")" \
  test "$(grep -c '^pmdorvan-site: the MTA at 127.0.0.1:25 did not take the outbox' "$last")" = 1
check "the mail waits in A's outbox" test "$(count a outbox)" = 1
in_m a postfix start > /dev/null 2>&1
service a
check "with the MTA back the next run hands it over" test $? = 0 || sed 's/^/       /' "$last"
quiet || echo "FAIL the MTAs still hold mail after a minute"
service b
check "it reached bob once" test "$(has b bob "While down")" = 1
check "no Dorvan-user holds anything, nothing waits" \
  test "$(as_pm a poadmin list /var/lib/pmdorvan/po DORVAN)$(as_pm b poadmin list /var/lib/pmdorvan/po DORVAN)$(as_pm a poadmin list /var/lib/pmdorvan/po outbox)" = "(no messages)(no messages)(no messages)"
exit $fails
