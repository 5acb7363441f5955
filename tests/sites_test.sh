#!/usr/bin/env bash
# Two sites end to end: post offices POA and POB, their gateways (PMDORVAN at
# A, PMDORVN2 at B), poadmin submit after each gateway run and podeliver as
# each MTA's delivery command, with two real Postfix instances between them
# (scripts/sites). Mail goes both ways; the MTAs retry, bounce and carry
# copies twice where the test makes them, and every message arrives once.
#   tests/sites_test.sh BIN_DIR
set -uo pipefail
bin=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/sites
source "$root/scripts/sites"

# shellcheck source=support/sites_frame.sh
source "$root/tests/support/sites_frame.sh"
sites_frame_start "sites" pms

sites_up "$run" "$bin" || exit 1
bin=$SITES_BIN   # the copies that the site owner and the MTA can reach
po() { site_run "$1" "$bin/poadmin" "${@:2}"; }

# ---- the post offices and gateways ----
for s in a b; do
  mkdir -p "$run/$s/po" "$run/$s/gw" "$run/$s/files"
  chown "$SITES_USER" "$run/$s/po" "$run/$s/gw" "$run/$s/files"
done
po a create "$run/a/po" POA poa-secret >/dev/null && po b create "$run/b/po" POB pob-secret >/dev/null || exit 1
for u in alice ADMIN DORVAN; do po a adduser "$run/a/po" "$u" "$u-pw" >/dev/null || exit 1; done
for u in bob ADMIN DORVAN; do po b adduser "$run/b/po" "$u" "$u-pw" >/dev/null || exit 1; done
for s in a b; do po $s admin "$run/$s/po" ADMIN >/dev/null || exit 1; done
po a addpo "$run/a/po" POB "DORVAN: dorvan-b@b.example" >/dev/null || exit 1
po b addpo "$run/b/po" POA "DORVAN: dorvan-a@a.example" >/dev/null || exit 1
for s in a b; do
  S=${s^^}
  cat > "$run/$s/gw/pmdorvan.conf" <<EOF
tempDir: $run/$s/gw
pmdataDir: ../po
locPOname: PO$S
dorvanUserName: DORVAN
exportPgmLoc: $bin/EXPORT
importPgmLoc: $bin/IMPORT
fromAddr: DORVAN at PO$S
subjectString: Mail carried by the gateway of PO$S
adminAddr: ADMIN at PO$S
processOutbound: yes
processInbound: yes
logFileName: $run/$s/gw/gateway.log
logLevel: 1
EOF
  chown "$SITES_USER" "$run/$s/gw/pmdorvan.conf"
done

# Stand-in sendmail commands for one submit run each: "twice" hands every
# message to the MTA two times; "killer" kills submit right after the MTA
# took the first message, before submit can take it out of the outbox.
cat > "$run/a/files/twice" <<EOF
#!/bin/sh
t=\$(mktemp) && cat > "\$t" && /usr/sbin/sendmail "\$@" < "\$t" && /usr/sbin/sendmail "\$@" < "\$t"; rc=\$?
rm -f "\$t"; exit \$rc
EOF
cat > "$run/b/files/killer" <<EOF
#!/bin/sh
/usr/sbin/sendmail "\$@" || exit \$?
kill -KILL \$PPID
exit 0
EOF
chmod 755 "$run/a/files/twice" "$run/b/files/killer"

# ---- the mail ----
head -c 300000 /dev/urandom > "$run/a/files/photo.bin"
printf 'line one\r\nline two\r\n\r\nend\r\n' > "$run/a/files/notes.txt"
head -c 50000 /dev/urandom > "$run/b/files/back.bin"
chmod 644 "$run"/?/files/*.*
po a send "$run/a/po" alice --to "bob at POB" --subject Photos --text "Hello Bob" \
  --attach "$run/a/files/photo.bin" --attach "$run/a/files/notes.txt" >/dev/null || exit 1
po a send "$run/a/po" alice --to "nobody at POB" --subject Lost --text "anybody there?" >/dev/null || exit 1
po b send "$run/b/po" bob --to "alice at POA" --subject Reply --attach "$run/b/files/back.bin" >/dev/null || exit 1
cp -a "$run/a/po" "$run/a/po-copy"   # a copy of POA made before it sent anything

# ---- rounds, as a scheduler runs them ----
gateway() {  # gateway a|b
  local prog=PMDORVAN pw=poa-secret rc=0
  [ "$1" = b ] && prog=PMDORVN2 pw=pob-secret
  (cd "$run/$1/gw" && site_run "$1" "$bin/$prog" "$pw" DORVAN-pw "$run/$1/gw/pmdorvan.conf") \
    > "$run/$1/gw/console.txt" 2>&1 || rc=$?
  [ $rc -eq 0 ] || { bad "the gateway of site $1 ended with $rc"; cat "$run/$1/gw/console.txt"; }
}
submit() {  # submit a|b [SENDMAIL]
  local s=$1 cmd=${2:-}
  [ -n "$cmd" ] || { [ "$s" = a ] && cmd=$SENDMAIL_A || cmd=$SENDMAIL_B; }
  site_run "$s" env MAIL_CONFIG="$run/$s/mta/etc" "$bin/poadmin" submit "$run/$s/po" \
    --bounce "admin-$s@$s.example" --sendmail "$cmd" >> "$run/$s/gw/submit.txt" 2>&1
}
count() {  # count a|b BOX: messages in BOX
  po "$1" list "$run/$1/po" "$2" | awk '$1 ~ /^[0-9]+$/' | wc -l
}
waiting() {
  local n=0
  for b in a:outbox a:DORVAN a:queue:POB b:outbox b:DORVAN b:queue:POA; do
    n=$((n + $(count "${b%%:*}" "${b#*:}")))
  done
  echo $((n + $(sites_queued)))
}

touch "$run/b/flags/fail-once"   # B's first delivery is refused with 75
for round in 1 2 3 4 5 6; do
  gateway a
  if [ $round -eq 1 ]; then submit a "$run/a/files/twice"; else submit a; fi
  [ $round -eq 1 ] && po a send "$run/a/po" alice --to ghost@b.example --subject Ghost --text boo >/dev/null
  sites_wait 60 || bad "round $round: the MTAs did not empty their queues"
  gateway b
  if [ $round -eq 1 ]; then
    submit b "$run/b/files/killer"
    rc=$?
    check "submit killed after the MTA took a message (exit $rc) leaves it in the outbox" \
      test "$rc" -ne 0 -a "$(count b outbox)" -ge 1
  else
    submit b
  fi
  sites_wait 60 || bad "round $round: the MTAs did not empty their queues"
  left=$(waiting)
  echo "round $round: $left message(s) on their way"
  [ "$left" -eq 0 ] && [ $round -ge 2 ] && break
done

# ---- what arrived ----
find_no() {  # find_no a|b BOX SUBJECT: the numbers of the messages with SUBJECT
  local s=$1 box=$2 no shown
  for no in $(po "$s" list "$run/$s/po" "$box" | awk '$1 ~ /^[0-9]+$/ {print $1}'); do
    shown=$(po "$s" show "$run/$s/po" "$box" "$no")  # whole: grep -q would break the pipe
    grep -qxF "subject: $3" <<< "$shown" && echo "$no"
  done
}
# shellcheck disable=SC2317  # run through check
same_files() {  # same_files a|b BOX NO FILE...: the attachments are the files, byte for byte
  local s=$1 box=$2 no=$3 save f
  shift 3
  save=$run/$s/files/saved$RANDOM
  mkdir -p "$save" && chown "$SITES_USER" "$save"
  po "$s" show "$run/$s/po" "$box" "$no" --save "$save" >/dev/null || return 1
  for f in "$@"; do cmp -s "$f" "$save/$(basename "$f")" || return 1; done
}
photos=$(find_no b bob Photos)
check "Photos reached bob at POB once" test "$(wc -w <<< "$photos")" -eq 1
check "its 300 kB binary and CR LF text are byte-identical" \
  same_files b bob "${photos:-0}" "$run/a/files/photo.bin" "$run/a/files/notes.txt"
reply=$(find_no a alice Reply)
check "Reply reached alice at POA once, though its submit was killed" test "$(wc -w <<< "$reply")" -eq 1
check "its binary is byte-identical" same_files a alice "${reply:-0}" "$run/b/files/back.bin"
check "the unknown user at POB came back to alice once as \"Undelivered Dorvan Message\"" \
  test "$(find_no a alice "Undelivered Dorvan Message" | wc -w)" -eq 1
check "the recipient not in B's map bounced to the administrator of POA" \
  test -n "$(find_no a ADMIN "Undelivered Mail Returned to Sender")"
check "B's MTA retried the delivery that failed with 75" \
  grep -q "status=deferred.*busy, try again" "$run/b/mta/maillog"
dupes=$(grep -c "relay=podeliver.*status=sent" "$run/b/mta/maillog")
check "each message submitted twice was delivered twice and stored once" test "$dupes" -ge 4
check "nothing is left on its way" test "$(waiting)" -eq 0
check "no Dorvan-user was sent a bounce" test "$(count a DORVAN)" -eq 0 -a "$(count b DORVAN)" -eq 0
check "ADMIN at POA holds only that one bounce" test "$(count a ADMIN)" -eq 1

# ---- peers that prove who they are ----
check "A sent to B only over TLS with B's pinned certificate" \
  grep -q "Verified TLS connection established to $SITE_IP_B" "$run/a/mta/maillog"
check "B sent to A only over TLS with A's pinned certificate" \
  grep -q "Verified TLS connection established to $SITE_IP_A" "$run/b/mta/maillog"

# A third MTA, from A's own address (so podeliver's client check alone would
# let it through), without TLS, without a certificate, or with one of its own.
admin_b=$(count b ADMIN)
n=0
for mode in plain nocert own; do
  sites_third "$mode" || { bad "the third MTA ($mode) does not start"; break; }
  n=$((n + 1))
  # shellcheck disable=SC2086  # the command's words
  printf 'From: mallory@c.example\nTo: dorvan-b@b.example\nSubject: Forged %s\n\nforged\n' "$mode" |
    site_mta a $SENDMAIL_C -f mallory@c.example dorvan-b@b.example
  for _ in $(seq 60); do
    [ "$(grep -c 'to=<dorvan-b@b.example>.*status=bounced' "$run/c/mta/maillog" 2>/dev/null)" -ge $n ] && break
    sleep 0.5
  done
  check "a third MTA ($mode) is refused at RCPT with 554" \
    test "$(grep -c 'to=<dorvan-b@b.example>.*status=bounced .*said: 554 5.7.1 <dorvan-b@b.example>: Recipient address rejected' \
            "$run/c/mta/maillog")" -eq $n
done
check "B stored none of it and bounced nothing to its users" \
  test "$(count b DORVAN)" -eq 0 -a "$(count b ADMIN)" -eq "$admin_b" -a "$(sites_queued)" -eq 0
check "B's MTA refused each at RCPT itself and queued none" \
  bash -c "[ \$(grep -c 'NOQUEUE: reject: RCPT from .* 554 5.7.1 <dorvan-b@b.example>.*from=<mallory@c.example>' \
               '$run/b/mta/maillog') -eq $n ] && ! grep -q 'from=<mallory@c.example>, size=' '$run/b/mta/maillog'"

# B presents another certificate: A's mail waits in A's queue, and arrives
# once when B's own certificate is back.
(umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
   -subj /CN=mx.b.example -keyout "$run/b/files/other.key" -out "$run/b/files/other.crt" 2>/dev/null)
other=$(sites_fingerprint "$run/b/files/other.crt")
sent_b=$(grep -c 'relay=podeliver.*status=sent' "$run/b/mta/maillog")
postconf -c "$SITE_B" -e "smtpd_tls_cert_file=$run/b/files/other.crt" "smtpd_tls_key_file=$run/b/files/other.key"
site_mta b postfix -c "$SITE_B" reload >/dev/null 2>&1
po a send "$run/a/po" alice --to "bob at POB" --subject Pinned --text "for the pinned certificate only" >/dev/null
gateway a
submit a
for _ in $(seq 40); do
  site_mta a postqueue -c "$SITE_A" -p | grep -q 'Server certificate not verified' && break
  sleep 0.5
done
queue=$(site_mta a postqueue -c "$SITE_A" -p)
check "to a peer with another certificate the mail stays deferred: $(grep -o '(Server.*)' <<< "$queue" | head -1)" \
  grep -q 'Server certificate not verified' <<< "$queue"
check "A's mail log names the fingerprint that B presented" grep -q "fingerprint=$other" "$run/a/mta/maillog"
check "none of it reached B" test "$(grep -c 'relay=podeliver.*status=sent' "$run/b/mta/maillog")" -eq "$sent_b"
postconf -c "$SITE_B" -e "smtpd_tls_cert_file=$SITE_B/pmdorvan-mta.crt" "smtpd_tls_key_file=$SITE_B/pmdorvan-mta.key"
site_mta b postfix -c "$SITE_B" reload >/dev/null 2>&1
sites_flush
sites_wait 60 || bad "the MTAs did not empty their queues once B's certificate was back"
gateway b
check "with B's own certificate back, Pinned reached bob once" test "$(find_no b bob Pinned | wc -w)" -eq 1

told() { find_no "$1" ADMIN "Two different messages with one identity" | wc -w; }
check "no administrator was told of two messages with one identity" test "$(told a)$(told b)" = 00

# ---- forgers: identities copied from real mail, and the next ones guessed ----
settle() {  # settle WHAT: gateway and submit rounds until nothing is on its way
  local round
  for round in 1 2 3 4 5 6; do
    gateway a; submit a; sites_wait 60 || bad "$1: the MTAs did not empty their queues"
    gateway b; submit b; sites_wait 60 || bad "$1: the MTAs did not empty their queues"
    [ "$(waiting)" -eq 0 ] && return 0
  done
  bad "$1: $(waiting) message(s) still on their way"
}
forge() {  # forge a|b RCPT ID: mail under <ID@pmdorvan.invalid> to RCPT, submitted at that site
  local cmd=$SENDMAIL_A
  [ "$1" = b ] && cmd=$SENDMAIL_B
  # shellcheck disable=SC2086  # the command's words
  printf 'From: mallory@%s.example\nTo: %s\nSubject: forged\nMessage-ID: <%s@pmdorvan.invalid>\n\nmine\n' \
    "$1" "$2" "$3" | site_run "$1" $cmd -i -f "admin-$1@$1.example" -- "$2"
}
# The Message-IDs of the mail A sent to B's Dorvan-user, as anyone who saw
# it on its way knows them (B's log: each delivery's queue id and its
# Message-ID).
ids=$(awk '/cleanup.*message-id=/ { q = $6; sub(":", "", q); id[q] = $7 }
           /to=<dorvan-b@b.example>, relay=podeliver.*status=sent/ { q = $6; sub(":", "", q); print id[q] }' \
        "$run/b/mta/maillog" | sed 's/^message-id=<//; s/@.*//' | sort -u)
first=$(head -n 1 <<< "$ids")
store=${first%%.*}
last=$(sed 's/^[^.]*\.//; s/\..*//' <<< "$ids" | sort -n | tail -n 1)
check "A's Message-IDs name their store, number and a random part" \
  test -n "$ids" -a -z "$(grep -vxE '[0-9a-f]{32}\.[0-9]+\.[0-9a-f]{32}' <<< "$ids")"
guesses=()
for n in 1 2 3 4 5 6 7 8; do guesses+=("$store.$((last + n))" "$store.$((last + n)).${first##*.}"); done
copied=$(wc -w <<< "$ids")
for id in $ids; do forge a dorvan-b@b.example "$id"; done   # a local user of A
for id in "${guesses[@]}"; do forge a dorvan-b@b.example "$id"; done
for id in $ids "${guesses[@]}"; do forge b admin-b@b.example "$id"; done           # anyone, at B's admin
sites_wait 60 || bad "the forged mail was not delivered"
for i in 1 2 3; do
  po a send "$run/a/po" alice --to "bob at POB" --subject "After the forgers $i" --text "real $i" >/dev/null
done
settle "after the forgers"
for i in 1 2 3; do
  check "\"After the forgers $i\" reached bob at POB once" \
    test "$(find_no b bob "After the forgers $i" | wc -w)" -eq 1
done
check "the administrator of POB was told of each copied identity" test "$(told b)" -eq "$copied"

# ---- POA restored from its copy made before it sent anything ----
rm -rf "$run/a/po" && cp -a "$run/a/po-copy" "$run/a/po"
for i in 1 2; do
  po a send "$run/a/po" alice --to "bob at POB" --subject "After the restore $i" --text "real $i" >/dev/null
done
settle "after the restore"
for i in 1 2; do
  check "\"After the restore $i\" reached bob at POB once" \
    test "$(find_no b bob "After the restore $i" | wc -w)" -eq 1
done
check "Photos, sent again by the restored POA, is still there once" \
  test "$(find_no b bob Photos | wc -w)" -eq 1
check "the restored POA's new messages took no identity that B holds" test "$(told b)" -eq "$copied"
[ $failed -eq 0 ] && echo "sites: all passed"
exit $failed
