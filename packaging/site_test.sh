#!/usr/bin/env bash
# site_test - pmdorvan-site against a Postfix configuration directory of its
# own (-c): the key and certificate it makes, the settings and the map it
# writes from a description, a second run that changes nothing, and
# descriptions it refuses with a line naming what is missing.
# Usage: site_test.sh PMDORVAN-SITE
# shellcheck disable=SC2001  # the descriptions are edited line by line
set -uo pipefail
site=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fails=0
check() {  # check DESCRIPTION CONDITION...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fails=1; fi
}
mkdir "$t/etc"
# A configuration as Debian's "Internet Site" leaves it, the domain local.
cat > "$t/etc/main.cf" <<CF
compatibility_level = 3.6
myhostname = poa.example
mydomain = poa.example
mydestination = \$myhostname, poa.example, localhost.\$mydomain, localhost
CF
cp /etc/postfix/master.cf "$t/etc/master.cf" 2>/dev/null || : > "$t/etc/master.cf"
me=$(id -un)

out=$("$site" -c "$t/etc" cert 2>&1)
check "cert makes the key and certificate" test -s "$t/etc/pmdorvan-mta.key" -a -s "$t/etc/pmdorvan-mta.crt"
check "the private key is its owner's alone (600)" test "$(stat -c %a "$t/etc/pmdorvan-mta.key")" = 600
fp=$(openssl x509 -in "$t/etc/pmdorvan-mta.crt" -noout -fingerprint -sha256 | sed 's/^[^=]*=//')
check "cert prints the SHA-256 fingerprint" grep -qF "$fp" <<< "$out"
"$site" -c "$t/etc" cert > /dev/null 2>&1
check "a second cert keeps the key" \
  test "$(openssl x509 -in "$t/etc/pmdorvan-mta.crt" -noout -fingerprint -sha256 | sed 's/^[^=]*=//')" = "$fp"

peer_fp=5D:1B:6F:0A:32:C4:79:E8:11:42:9F:A0:3B:7C:56:D2:8E:04:C1:9B:27:F3:6A:85:D0:1E:4C:B7:92:3F:68:A5
good="domain poa.example
bounce admin@poa.example
dorvan dorvana@poa.example   # the Dorvan-user
peer pob.example 192.0.2.2 ${peer_fp,,}
postoffice $t/po
user $me
map $t/podeliver.map
podeliver /usr/libexec/pmdorvan/podeliver"
printf '%s\n' "$good" > "$t/site.conf"
out=$("$site" -c "$t/etc" -f "$t/site.conf" apply 2>&1)
check "apply succeeds" test $? = 0
pc() { postconf -c "$t/etc" -h "$1"; }
check "it prints what it changed" grep -q '^pmdorvan-site: main.cf: relay_domains = poa.example$' <<< "$out"
check "the domain is relayed, no longer local" \
  test "$(pc relay_domains)|$(pc mydestination)" = "poa.example|localhost.\$mydomain, localhost"
check "outbound to the peer only with its pinned certificate" \
  test "$(pc smtp_tls_policy_maps)|$(pc smtp_tls_fingerprint_digest)" = \
       "inline:{ { [192.0.2.2]:25 = fingerprint match=$peer_fp } }|sha256"
check "the Dorvan-user's address only for a client with a pinned certificate" \
  test "$(pc pmdorvan_peers)|$(pc smtpd_tls_ask_ccert)|$(pc smtpd_tls_fingerprint_digest)" = \
       "check_ccert_access inline:{ $peer_fp=OK }, reject|yes|sha256"
check "the peer's domain goes to its MTA" \
  test "$(pc transport_maps)" = "inline:{ poa.example=podeliver:, pob.example=smtp:[192.0.2.2]:25 }"
check "the podeliver service runs as the post office's owner" \
  bash -c "postconf -c '$t/etc' -M podeliver/unix | grep -q 'pipe user=$me argv=/usr/libexec/pmdorvan/podeliver --client=\${client_address} $t/podeliver.map \${recipient}'"
check "the map: the Dorvan-user for the peer's MTA, the administrator for anyone" \
  test "$(grep -v '^#' "$t/podeliver.map")" = "dorvana@poa.example $t/po DORVAN 192.0.2.2
admin@poa.example $t/po ADMIN any"
check "the map is readable by the MTA's delivery command (644)" test "$(stat -c %a "$t/podeliver.map")" = 644
check "Postfix finds the settings sound" bash -c "postfix -c '$t/etc' check 2>&1 | (! grep -q .)"
cp "$t/etc/main.cf" "$t/main.before"
out=$("$site" -c "$t/etc" -f "$t/site.conf" apply 2>&1)
check "a second apply changes nothing" \
  bash -c "[ '$out' = 'pmdorvan-site: nothing to change' ] && cmp -s '$t/etc/main.cf' '$t/main.before'"

# Descriptions that are refused (78), with the line that says why.
refused() {  # refused WHAT DESCRIPTION
  printf '%s\n' "$2" > "$t/bad.conf"
  out=$("$site" -c "$t/etc" -f "$t/bad.conf" apply 2>&1)
  local rc=$?
  check "refused ($rc): $out" test "$rc" = 78 -a -n "$(grep -F "$1" <<< "$out")"
}
refused "no 'domain' line" "$(grep -v '^domain' <<< "$good")"
refused "no 'bounce' line" "$(grep -v '^bounce' <<< "$good")"
refused "no 'dorvan' line" "$(grep -v '^dorvan' <<< "$good")"
refused "no 'peer' line" "$(grep -v '^peer' <<< "$good")"
refused "not a SHA-256 fingerprint" "$(sed 's/^peer .*/peer pob.example 192.0.2.2 AB:CD/' <<< "$good")"
refused "a peer line is" "$(sed 's/^peer .*/peer pob.example 192.0.2.2/' <<< "$good")"
refused "by its IPv4 address" "$(sed 's/^peer pob.example 192.0.2.2/peer pob.example mx.pob.example/' <<< "$good")"
refused "not an address in poa.example" "$(sed 's/^bounce .*/bounce admin@elsewhere.example/' <<< "$good")"
refused "unknown setting 'relay'" "$good
relay pob.example"
check "a refused description changed nothing" cmp -s "$t/etc/main.cf" "$t/main.before"

# submit: an MTA that takes the connection and never answers (a TLS server
# waiting for a hello that SMTP never sends) is given up after the timeout.
bin=$(dirname "$site")
if [ -x "$bin/poadmin" ]; then
  "$bin/poadmin" create "$t/po" POA po-pw > /dev/null && "$bin/poadmin" adduser "$t/po" alice a-pw > /dev/null &&
    "$bin/poadmin" send "$t/po" alice --to bob@pob.example --subject waiting --text hi > /dev/null
  port=$((30000 + $$ % 20000))
  while ss -ltn | grep -q ":$port "; do port=$((port + 1)); done
  openssl s_server -quiet -accept "127.0.0.1:$port" -cert "$t/etc/pmdorvan-mta.crt" -key "$t/etc/pmdorvan-mta.key" \
    < /dev/null > /dev/null 2>&1 &
  server=$!
  # Listening before the hand-over starts, however busy the machine is.
  for _ in $(seq 100); do ss -ltn | grep -q "127.0.0.1:$port " && break; sleep 0.1; done
  printf '%s\nsubmit 127.0.0.1:%s\ntimeout 2\n' "$good" "$port" > "$t/submit.conf"
  start=$(date +%s)
  out=$("$site" -f "$t/submit.conf" submit 2>&1)
  rc=$?
  took=$(($(date +%s) - start))
  kill "$server" 2> /dev/null
  wait "$server" 2> /dev/null
  check "a hand-over to an MTA that never answers is stopped after its timeout (exit $rc, $took s)" \
    test "$rc" = 75 -a "$took" -lt 15
  check "in one line: $out" test "$(grep -c 'took longer than 2 s and was stopped; the mail waits in the outbox' <<< "$out")" = 1
  check "the mail waits in the outbox" \
    test "$("$bin/poadmin" list "$t/po" outbox | awk '$1 ~ /^[0-9]+$/' | wc -l)" = 1
fi
exit $fails
