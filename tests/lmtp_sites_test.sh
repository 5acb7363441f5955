#!/usr/bin/env bash
# podeliver as Postfix's LMTP server (scripts/sites, site B): lmtp(8) over a
# UNIX socket to "podeliver --lmtp MAP" started by spawn(8) per connection.
# Each outcome as the MTA acts on it (stored, bounced, kept to try again),
# the client's address from XFORWARD (mail from site A, local mail), many
# messages a connection, and podeliver killed again and again while the
# MTA delivers: every message stored exactly once.
#   tests/lmtp_sites_test.sh BIN_DIR [MESSAGES]
set -uo pipefail
bin=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
total=${2:-300}
# shellcheck source=../scripts/sites
source "$root/scripts/sites"

# shellcheck source=support/sites_frame.sh
source "$root/tests/support/sites_frame.sh"
sites_frame_start "lmtp" pml

sites_up "$run" "$bin" || exit 1
bin=$SITES_BIN
po() { site_run b "$bin/poadmin" "$@"; }
mkdir -p "$run/b/po" && chown "$SITES_USER" "$run/b/po"
po create "$run/b/po" POB pob-secret >/dev/null || exit 1
for u in bob ADMIN DORVAN; do po adduser "$run/b/po" "$u" "$u-pw" >/dev/null || exit 1; done
map=$run/b/lmtp.map
cat > "$map" <<EOF
dorvan-b@b.example  $run/b/po    DORVAN  $SITE_IP_A
bob@b.example       $run/b/po    bob     local
admin-b@b.example   $run/b/po    ADMIN   any
lost@b.example      $run/b/none  bob     any
EOF
chmod 644 "$map"
sites_lmtp b "$map" 4
postconf -c "$SITE_B" -e \
  "transport_maps = inline:{ b.example=lmtp:unix:private/podeliver-lmtp, a.example=smtp:[$SITE_IP_A]:$SITE_PORT_A }"
site_mta b postfix -c "$SITE_B" reload >/dev/null 2>&1
count() {  # count BOX: messages in it
  po list "$run/b/po" "$1" | awk '$1 ~ /^[0-9]+$/' | wc -l
}
# shellcheck disable=SC2317  # run through check and waitfor
logged() {  # logged RECIPIENT STATUS: B's log has that outcome for it
  grep -q "to=<$1>.*status=$2" "$run/b/mta/maillog"
}
waitfor() {  # waitfor SECONDS COMMAND...: until COMMAND holds
  local limit=$1 t=0
  shift
  until "$@"; do
    [ $t -ge $((limit * 4)) ] && return 1
    sleep 0.25
    t=$((t + 1))
  done
}
queued() { find "$run/b/mta/queue"/{maildrop,incoming,active,deferred} -type f | wc -l; }
mail() {  # mail ID: a small message with that Message-ID
  printf 'From: alice@a.example\nSubject: lmtp %s\nMessage-ID: <%s@a.example>\n\nline one\n.line two\n' "$1" "$1"
}

# ---- the outcomes ----
# shellcheck disable=SC2086  # the submit commands are words
mail one | site_run b $SENDMAIL_B -i -f admin-b@b.example -- bob@b.example nobody@b.example \
  dorvan-b@b.example lost@b.example
# shellcheck disable=SC2086
mail two | site_run a $SENDMAIL_A -i -f alice@a.example -- dorvan-b@b.example
check "stored: a local sender's mail for bob" waitfor 30 logged bob@b.example sent
check "stored: mail from site A for the Dorvan-user (its address by XFORWARD)" \
  waitfor 30 logged dorvan-b@b.example sent
check "bounced: a recipient not in the map (5.1.1)" logged nobody@b.example "bounced.*5\.1\.1"
check "bounced: a local sender for the Dorvan-user (5.7.1)" logged dorvan-b@b.example "bounced.*5\.7\.1"
check "kept to try again: no post office there (4.3.0)" logged lost@b.example "deferred.*4\.3\.0"
check "the bounce reaches the administrator" waitfor 30 test "$(count ADMIN)" -ge 1
check "bob's message whole, dots as sent" grep -q '^\.line two' <<< "$(po show "$run/b/po" bob 1)"
check "one message for the Dorvan-user" test "$(count DORVAN)" -eq 1
site_mta b postsuper -c "$SITE_B" -d ALL deferred >/dev/null 2>&1

# ---- many messages, podeliver killed while the MTA delivers ----
postconf -c "$SITE_B" -e "defer_transports = lmtp" && site_mta b postfix -c "$SITE_B" reload >/dev/null 2>&1
# shellcheck disable=SC2016  # expanded by the generated script
printf '#!/bin/sh\nfor i in $(seq %s); do printf "From: x@b.example\\nSubject: bulk %%s\\nMessage-ID: <bulk%%s@b.example>\\n\\nbody\\n" $i $i | %s -i -f admin-b@b.example -- bob@b.example || exit 1; done\n' \
  "$total" "$SENDMAIL_B" > "$run/inject.sh"
chmod 755 "$run/inject.sh"
site_run b "$run/inject.sh"
waitfor 60 test "$(find "$run/b/mta/queue"/{maildrop,incoming} -type f | wc -l)" -eq 0
sleep 1
before=$(count bob)
postconf -c "$SITE_B" -e "defer_transports =" && site_mta b postfix -c "$SITE_B" reload >/dev/null 2>&1
site_mta b postqueue -c "$SITE_B" -f
master=$(tr -dc 0-9 < "$run/b/mta/queue/pid/master.pid")
kills=0
for _ in $(seq 100); do
  sleep 0.05
  # The podeliver processes of this MTA alone: children of its spawn processes.
  for sp in $(pgrep -P "$master" -x spawn); do
    for p in $(pgrep -P "$sp"); do kill -KILL "$p" 2>/dev/null && kills=$((kills + 1)); done
  done
  [ "$(count bob)" -ge $((before + total)) ] && break
done
echo "lmtp: $kills podeliver processes killed"
for _ in $(seq 60); do
  [ "$(queued)" -eq 0 ] && break
  site_mta b postqueue -c "$SITE_B" -f
  sleep 2
done
check "killed $kills times: every message stored exactly once" test "$(count bob)" -eq $((before + total))
dups=$(po list "$run/b/po" bob | grep -o 'bulk [0-9]*' | sort | uniq -d | wc -l)
check "no message twice" test "$dups" -eq 0
check "several messages a connection" grep -q "podeliver-lmtp.*conn_use=" "$run/b/mta/maillog"
grep -q "lost connection.*podeliver-lmtp" "$run/b/mta/maillog" && ok "a kill lost the MTA a connection in the middle"
exit $failed
