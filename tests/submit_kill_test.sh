#!/usr/bin/env bash
# poadmin submit killed at random points while it hands messages of 2 MiB to
# a real Postfix (scripts/sites), in its SMTP mode and its sendmail mode:
# every message reaches the Dorvan-user at site B exactly once and whole, byte for byte,
# and no bounce or warning reaches an administrator. Also: the SMTP mode
# under no_new_privs, where the sendmail command's setgid postdrop cannot work.
#   tests/submit_kill_test.sh BIN_DIR [SMTP-KILLS] [SENDMAIL-KILLS]
set -uo pipefail
bin=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
smtp_kills=${2:-40}
sendmail_kills=${3:-20}
# shellcheck source=../scripts/sites
source "$root/scripts/sites"

# shellcheck source=support/sites_frame.sh
source "$root/tests/support/sites_frame.sh"
sites_frame_start "submit kills" pmk
start=$SECONDS

sites_up "$run" "$bin" || exit 1
bin=$SITES_BIN   # the copies that the site owner and the MTA can reach
po() { site_run "$1" "$bin/poadmin" "${@:2}"; }
for s in a b; do mkdir -p "$run/$s/po" "$run/$s/files" && chown "$SITES_USER" "$run/$s/po" "$run/$s/files"; done
po a create "$run/a/po" POA poa-secret >/dev/null && po b create "$run/b/po" POB pob-secret >/dev/null || exit 1
for u in alice ADMIN; do po a adduser "$run/a/po" "$u" "$u-pw" >/dev/null || exit 1; done
for u in DORVAN ADMIN; do po b adduser "$run/b/po" "$u" "$u-pw" >/dev/null || exit 1; done
# The mail goes to B's Dorvan-user, the address that B's MTA takes from A's
# (the maps are pmdorvan-site's, made by sites_up).
to=dorvan-b@b.example
smtp_at=$SITE_IP_A:$SITE_PORT_A

sent=0
send() {  # send N: N more messages from alice to $to, each 2 MiB of its own
  local i
  for i in $(seq "$1"); do
    sent=$((sent + 1))
    head -c 2097152 /dev/urandom > "$run/a/files/m$sent.bin"
    chmod 644 "$run/a/files/m$sent.bin"
    po a send "$run/a/po" alice --to "$to" --subject "M$sent" \
      --attach "$run/a/files/m$sent.bin" >/dev/null || { bad "cannot send M$sent"; return 1; }
  done
}
outbox() { po a list "$run/a/po" outbox | awk '$1 ~ /^[0-9]+$/' | wc -l; }
submit() {  # submit smtp|sendmail: one run as the owner, its pid in $run/pid
  local how=(--smtp "$smtp_at")
  [ "$1" = sendmail ] && how=(--sendmail "$SENDMAIL_A")
  # shellcheck disable=SC2016  # expanded by the inner shell
  site_run a sh -c 'echo $$ > "$0"; exec "$@"' "$run/a/files/pid" env MAIL_CONFIG="$SITE_A" \
    "$bin/poadmin" submit "$run/a/po" --bounce admin-a@a.example "${how[@]}" \
    >> "$run/a/submit.txt" 2>&1
}
# Kills one run at a random moment of its first two hand-overs (per_ms:
# the time one message takes); counts the kills that met it still running.
hits=0
per_ms=100
kill_one() {  # kill_one smtp|sendmail
  rm -f "$run/a/files/pid"
  submit "$1" &
  local job=$! pid='' t
  t=$((RANDOM % (2 * per_ms) + per_ms / 4))   # within its first two messages
  for _ in $(seq 200); do pid=$(cat "$run/a/files/pid" 2>/dev/null) && [ -n "$pid" ] && break; sleep 0.01; done
  sleep "$((t / 1000)).$(printf %03d $((t % 1000)))"
  if [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; then hits=$((hits + 1)); fi
  wait "$job" 2>/dev/null
}
kills() {  # kills smtp|sendmail N: N kills that met a running submit
  local target=$((hits + $2)) tries=0 t0
  send 6 || return 1
  t0=$(date +%s%N)
  submit "$1"
  per_ms=$(( ($(date +%s%N) - t0) / 6000000 + 1 ))
  while [ $hits -lt $target ] && [ $tries -lt $(($2 * 3)) ]; do
    tries=$((tries + 1))
    [ "$(outbox)" -ge 4 ] || send 6 || return 1
    kill_one "$1"
  done
  [ $hits -ge $target ] || bad "only $((hits - target + $2)) of $2 kills met a running submit ($1)"
  echo "submit kills: $1 mode, $per_ms ms a message, $tries runs started"
}

kills smtp "$smtp_kills"
smtp_hits=$hits
data_cut=$(grep -c "lost connection after DATA" "$run/a/mta/maillog")
kills sendmail "$sendmail_kills"
echo "submit kills: $smtp_hits in the SMTP mode ($data_cut of them cut a DATA), $((hits - smtp_hits)) in the sendmail mode, $sent messages"

# Under no_new_privs (systemd's NoNewPrivileges=yes) the SMTP mode still
# works, and hands the whole outbox over in one SMTP session.
send 3
sessions=$(grep -c "smtpd.*: connect from" "$run/a/mta/maillog")
site_run a setpriv --no-new-privs env MAIL_CONFIG="$SITE_A" "$bin/poadmin" submit "$run/a/po" \
  --bounce admin-a@a.example --smtp "$smtp_at" > "$run/a/nnp.txt" 2>&1
rc=$?
check "submit --smtp under setpriv --no-new-privs ends with 0 and empties the outbox (exit $rc)" \
  test $rc -eq 0 -a "$(outbox)" -eq 0
sessions=$(($(grep -c "smtpd.*: connect from" "$run/a/mta/maillog") - sessions))
check "its three messages went in one SMTP session ($sessions)" test "$sessions" -eq 1
grep -q "^NoNewPrivs:.*1" <(site_run a setpriv --no-new-privs cat /proc/self/status) ||
  bad "setpriv did not set no_new_privs"
sites_wait 120 || bad "the MTAs did not empty their queues"

# ---- what arrived ----
declare -A seen=()
nos=$(po b list "$run/b/po" DORVAN | awk '$1 ~ /^[0-9]+$/ {print $1}')
whole=0
for no in $nos; do
  mkdir -p "$run/b/files/s$no" && chown "$SITES_USER" "$run/b/files/s$no"
  shown=$(po b show "$run/b/po" DORVAN "$no" --save "$run/b/files/s$no")
  subj=$(sed -n 's/^subject: //p' <<< "$shown")
  seen[$subj]=$((${seen[$subj]:-0} + 1))
  cmp -s "$run/a/files/m${subj#M}.bin" "$run/b/files/s$no/m${subj#M}.bin" && whole=$((whole + 1))
done
once=0
for i in $(seq "$sent"); do [ "${seen[M$i]:-0}" -eq 1 ] && once=$((once + 1)); done
check "each of the $sent messages reached the Dorvan-user of B exactly once ($once once, $(wc -w <<< "$nos") stored)" \
  test "$once" -eq "$sent" -a "$(wc -w <<< "$nos")" -eq "$sent"
check "each arrived whole, its 2 MiB byte for byte ($whole of $sent)" test "$whole" -eq "$sent"
admins=$(( $(po a list "$run/a/po" ADMIN | awk '$1 ~ /^[0-9]+$/' | wc -l) +
           $(po b list "$run/b/po" ADMIN | awk '$1 ~ /^[0-9]+$/' | wc -l) ))
check "nothing reached an administrator" test "$admins" -eq 0
check "no MTA bounced or deferred a message" \
  test "$(cat "$run"/?/mta/maillog | grep -cE 'status=(bounced|deferred)')" -eq 0

# ---- the size edge: a message over Postfix's own limit ----
# Refused over SMTP (552 5.3.4) and by the sendmail command ("message file
# too big", 75), each run says so and ends with 69; after --return-after
# runs it is back with alice as undeliverable, and no MTA queued any of it.
postconf -c "$SITE_A" -e message_size_limit=1000000 &&
  site_mta a postfix -c "$SITE_A" reload > /dev/null 2>&1
sleep 1
po a send "$run/a/po" alice --to "$to" --subject Huge --attach "$run/a/files/m1.bin" > /dev/null
rc=0
out=$(site_run a "$bin/poadmin" submit "$run/a/po" --bounce admin-a@a.example --smtp "$smtp_at" \
  --return-after 2 2>&1) || rc=$?
check "over Postfix's limit, SMTP: 69 and the MTA's reason (exit $rc: $out)" \
  grep -q "stays there: the MTA answered 552 5.3.4 .*(run 1 of 2" <<< "$out"
rc=0
out=$(site_run a env MAIL_CONFIG="$SITE_A" "$bin/poadmin" submit "$run/a/po" --bounce admin-a@a.example \
  --sendmail "$SENDMAIL_A" --return-after 2 2>&1) || rc=$?
check "the sendmail command's \"too big\" counts the same, and it goes back to alice (exit $rc: $out)" \
  grep -q "went back to its sender alice at POA as undeliverable: .*message file too big" <<< "$out"
check "alice holds the notice, the outbox is empty" \
  test "$(po a list "$run/a/po" alice | grep -c 'Undelivered Dorvan Message')" -eq 1 -a "$(outbox)" -eq 0
echo "submit kills: $((SECONDS - start)) s"
[ $failed -eq 0 ] && echo "submit kills: all passed"
exit $failed
