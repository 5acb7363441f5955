#!/usr/bin/env bash
# metrics_test - pmdorvan-run's metrics file after real runs: two post offices
# HQ and FAR, their gateways and the relay between them; the file names what
# each run sent, received, returned and held for the administrator, every box,
# the last success across a failed run, and the hand-over's result; it passes
# `promtool check metrics`, and a real node_exporter (on 127.0.0.1, a free
# port, stopped by its pid) serves it; the README's sample alert passes
# `promtool check rules`. Usage: metrics_test.sh BIN-DIR README
set -uo pipefail
bin=$(cd "$1" && pwd)
readme=$2
work=$(mktemp -d)
exporter=
# shellcheck disable=SC2317  # run by the trap
finish() {
  [ -z "$exporter" ] || { kill "$exporter" 2> /dev/null; wait "$exporter" 2> /dev/null; }
  rm -rf "$work"
}
trap finish EXIT
fails=0
check() {  # check DESCRIPTION CONDITION...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fails=1; fi
}
for tool in promtool prometheus-node-exporter; do
  command -v $tool > /dev/null || { echo "FAIL $tool is missing (./scripts/deps installs it)"; exit 1; }
done

po() { "$bin/poadmin" "$@" > /dev/null || { echo "FAIL poadmin $*"; exit 1; }; }
for s in HQ FAR; do
  d=$work/$s
  mkdir -p "$d/work" "$d/metrics"
  po create "$d/po" $s po-pw
  po adduser "$d/po" DORVAN dorvan-pw
  po adduser "$d/po" ADMIN admin-pw
  printf 'po-pw\ndorvan-pw\n' > "$d/credentials"
  chmod 600 "$d/credentials"
  cat > "$d/pmdorvan.conf" <<EOF
tempDir: $d/work
pmdataDir: $d/po
locPOname: $s
dorvanUserName: DORVAN
exportPgmLoc: $bin/EXPORT
importPgmLoc: $bin/IMPORT
fromAddr: DORVAN at $s
subjectString: Mail carried by the gateway of $s
adminAddr: ADMIN at $s
processOutbound: yes
processInbound: yes
logFileName: $d/gateway.log
logLevel: 1
EOF
done
po adduser "$work/HQ/po" alice alice-pw
po adduser "$work/FAR/po" bob bob-pw
po addpo "$work/HQ/po" FAR "DORVAN: dorvan@far.example"
po addpo "$work/FAR/po" HQ "DORVAN: dorvan@hq.example"
cat > "$work/network.map" <<EOF
dorvan@far.example $work/FAR/po DORVAN
dorvan@hq.example  $work/HQ/po  DORVAN
EOF
gw() {  # gw SITE: one run through the wrapper, metrics on
  PMDORVAN_CREDENTIALS=$work/$1/credentials PMDORVAN_METRICS=$work/$1/metrics/pmdorvan.prom \
    PMDORVAN_HANDOVER_STATUS=$work/$1/handover "$bin/pmdorvan-run" "$work/$1/pmdorvan.conf" \
    > "$work/$1/console" 2>&1
}
value() {  # value SITE METRIC-WITH-LABELS: its value in the site's metrics file
  awk -v m="$2" '$1 == m {print $2}' "$work/$1/metrics/pmdorvan.prom"
}

# HQ sends two messages to FAR (one for a user FAR does not have); bob sends
# one to his own Dorvan-user, which is misdirected mail.
po send "$work/HQ/po" alice --to "bob at FAR" --subject one --text hello
po send "$work/HQ/po" alice --to "nobody at FAR" --subject two --text hello
po send "$work/FAR/po" bob --to DORVAN --subject three --text hello
echo "0 1798000000" > "$work/HQ/handover"
gw HQ
check "HQ's run ends with 0" test $? -eq 0
check "HQ's metrics pass promtool" promtool check metrics < "$work/HQ/metrics/pmdorvan.prom"
check "HQ sent 2, received 0" \
  test "$(value HQ 'pmdorvan_last_run_messages{fate="sent"}') $(value HQ 'pmdorvan_last_run_messages{fate="received"}')" = "2 0"
check "HQ's outbox holds the 2 wrappers, waiting for the MTA" test "$(value HQ pmdorvan_outbox_messages)" = 2
check "HQ's box lines: queue:FAR empty, outbox's bytes counted" \
  test "$(value HQ 'pmdorvan_box_messages{box="queue:FAR",kind="queue"}') $(value HQ 'pmdorvan_box_bytes{box="outbox",kind="outbox"}')" != "0 0"
check "the hand-over's recorded result is shown" \
  test "$(value HQ pmdorvan_handover_last_exit_code) $(value HQ pmdorvan_handover_last_timestamp_seconds)" = "0 1798000000"
check "the last run is the last success" \
  test "$(value HQ pmdorvan_last_run_timestamp_seconds)" = "$(value HQ pmdorvan_last_success_timestamp_seconds)"
check "no temporary file is left beside the metrics file" test "$(ls "$work/HQ/metrics")" = pmdorvan.prom
check "the metrics file is for node_exporter to read (644)" \
  test "$(stat -c %a "$work/HQ/metrics/pmdorvan.prom")" = 644
"$bin/poadmin" relay "$work/network.map" > /dev/null
gw FAR
check "FAR's run ends with 0" test $? -eq 0
check "FAR received 3 (2 wrappers, 1 misdirected), returned 2, held 1 for the administrator" \
  test "$(for f in received returned held_for_admin; do value FAR "pmdorvan_last_run_messages{fate=\"$f\"}"; done | tr '\n' ' ')" = "3 2 1 "
check "bob's mailbox: 2 messages (the carried one and the notice)" \
  test "$(value FAR 'pmdorvan_box_messages{box="bob",kind="mailbox"}')" = 2
age=$(value FAR 'pmdorvan_box_oldest_age_seconds{box="bob",kind="mailbox"}')
check "the age of bob's oldest message is under 5 minutes ($age s)" test "${age:-999}" -lt 300
check "no dead letters" test "$(value FAR pmdorvan_dead_letters)" = 0

# A run that fails (a wrong password): its exit code, the success kept.
success=$(value HQ pmdorvan_last_success_timestamp_seconds)
printf 'wrong-pw\ndorvan-pw\n' > "$work/HQ/credentials"
gw HQ
check "a wrong password ends HQ's run with 4" test $? -eq 4
check "its exit code is the last run's" test "$(value HQ pmdorvan_last_run_exit_code)" = 4
check "the last success stays the earlier run's" \
  test "$(value HQ pmdorvan_last_success_timestamp_seconds)" = "$success"

# node_exporter's textfile collector serves the file.
port=$((30000 + $$ % 20000))
while ss -ltn | grep -q ":$port "; do port=$((port + 1)); done
prometheus-node-exporter --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory="$work/HQ/metrics" --web.listen-address="127.0.0.1:$port" \
  > "$work/exporter.log" 2>&1 &
exporter=$!
scrape() {  # one GET of /metrics, the answer on standard output
  exec 3<> "/dev/tcp/127.0.0.1/$port" || return 1
  printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3 && cat <&3
}
served=
for _ in $(seq 50); do
  served=$(scrape 2> /dev/null) && break
  sleep 0.1
done
check "node_exporter serves the last run's exit code" grep -q '^pmdorvan_last_run_exit_code 4' <<< "$served"
check "node_exporter found no error in the file" \
  grep -q '^node_textfile_scrape_error 0' <<< "$served"
awk '/^<!-- test: alert/ {armed = 1; next}
     armed && /^```/ {if (inside) exit; inside = 1; next}
     inside {print}' "$readme" > "$work/alert.yml"
check "the README's sample alert passes promtool check rules" \
  bash -c "[ -s '$work/alert.yml' ] && promtool check rules '$work/alert.yml' > /dev/null"
[ $fails -eq 0 ] || { cat "$work/exporter.log"; cat "$work"/*/console; }
exit $fails
