#!/usr/bin/env bash
# install_test - stage `cmake --install BUILD --prefix /usr` under DESTDIR and
# check that every file lands where an operator and the .deb expect it, that
# the generated files name the installed paths, and that the manual pages
# format without warnings. Usage: install_test.sh BUILD-DIR
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /usr > "$stage.log" 2>&1 ||
  { cat "$stage.log"; rm -f "$stage.log"; exit 1; }
rm -f "$stage.log"

fails=0
check() {  # check DESCRIPTION CONDITION...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fails=1; fi
}
r=$stage
for f in usr/bin/PMDORVAN usr/bin/PMDORVN2 usr/bin/poadmin \
         usr/libexec/pmdorvan/EXPORT.exe usr/libexec/pmdorvan/IMPORT.exe \
         usr/libexec/pmdorvan/podeliver usr/libexec/pmdorvan/pmdorvan-run usr/sbin/pmdorvan-site; do
  check "$f installed, executable" test -x "$r/$f"
done
for f in usr/share/man/man8/PMDORVAN.8.gz usr/share/man/man8/PMDORVN2.8.gz \
         usr/share/man/man8/poadmin.8.gz usr/share/man/man8/podeliver.8.gz \
         usr/share/man/man5/pmdorvan.conf.5.gz usr/share/man/man8/pmdorvan-site.8.gz \
         usr/share/doc/pmdorvan/examples/pmdorvan.conf usr/share/doc/pmdorvan/examples/site.conf usr/share/doc/pmdorvan/README.md \
         usr/share/doc/pmdorvan/copyright usr/share/doc/pmdorvan/changelog.gz \
         etc/pmdorvan/pmdorvan.conf etc/logrotate.d/pmdorvan etc/default/pmdorvan \
         usr/lib/systemd/system/pmdorvan.service usr/lib/systemd/system/pmdorvan.timer; do
  check "$f installed" test -s "$r/$f"
done
# Every program answers --help on standard output with 0; the gateways and
# the wrapper also --version.
for f in usr/bin/PMDORVAN usr/bin/PMDORVN2 usr/bin/poadmin \
         usr/libexec/pmdorvan/EXPORT.exe usr/libexec/pmdorvan/IMPORT.exe \
         usr/libexec/pmdorvan/podeliver usr/libexec/pmdorvan/pmdorvan-run; do
  check "${f##*/} --help answers with 0" bash -c "out=\$('$r/$f' --help) && [ -n \"\$out\" ]"
done
for f in usr/bin/PMDORVAN usr/bin/PMDORVN2 usr/libexec/pmdorvan/pmdorvan-run; do
  check "${f##*/} --version answers with 0" bash -c "'$r/$f' --version | grep -q 'V1.00'"
done
check "nothing under usr/etc" test ! -e "$r/usr/etc"
check "no credentials file shipped" test ! -e "$r/etc/pmdorvan/credentials"

unit=$r/usr/lib/systemd/system/pmdorvan.service
check "service runs the wrapper on the installed configuration" \
  grep -qx 'ExecStart=/usr/libexec/pmdorvan/pmdorvan-run /etc/pmdorvan/pmdorvan.conf' "$unit"
check "service takes the program setting from /etc/default" \
  grep -qx 'EnvironmentFile=-/etc/default/pmdorvan' "$unit"
check "service's folders are its own alone" \
  bash -c "grep -qx 'StateDirectoryMode=0700' '$unit' && grep -qx 'LogsDirectoryMode=0700' '$unit'"
check "service runs as the post office's owner" \
  bash -c "grep -qx 'User=pmdorvan' '$unit' && grep -qx 'Group=pmdorvan' '$unit'"
check "packaged configuration logs to standard error (the journal)" \
  grep -qx 'logFileName: stderr' "$r/etc/pmdorvan/pmdorvan.conf"
check "manual pages are compressed" bash -c "gzip -t '$r'/usr/share/man/man*/*.gz"
check "after the gateway the service hands the outbox to the MTA, within its timeout" \
  bash -c "grep -qx 'ExecStart=/usr/sbin/pmdorvan-site submit' '$unit' && grep -qx 'TimeoutStartSec=14min' '$unit'"
check "service loads the root-only credentials file" \
  grep -qx 'LoadCredential=pmdorvan:/etc/pmdorvan/credentials' "$unit"
check "service is a oneshot" grep -qx 'Type=oneshot' "$unit"
# The sandbox: systemd's own exposure score at 4.0 or below ("OK").
if command -v systemd-analyze > /dev/null; then
  check "service's exposure is OK (systemd-analyze security: $(systemd-analyze security --offline=yes "$unit" 2>&1 | sed -n 's/.*exposure level for [^:]*: //p'))" \
    bash -c "systemd-analyze security --offline=yes --threshold=40 '$unit' > /dev/null 2>&1"
  check "systemd knows every setting of the service" \
    test -z "$(systemd-analyze security --offline=yes "$unit" 2>&1 > /dev/null)"
else
  echo "FAIL systemd-analyze is missing (apt-get install systemd)"; fails=1
fi
check "timer has an install section" grep -qx 'WantedBy=timers.target' "$r/usr/lib/systemd/system/pmdorvan.timer"
# shellcheck disable=SC2016  # the text of the script, not an expansion
check "wrapper starts the installed gateway" \
  grep -q 'exec "/usr/bin/$program"' "$r/usr/libexec/pmdorvan/pmdorvan-run"
conf=$r/etc/pmdorvan/pmdorvan.conf
check "sample names the installed EXPORT and IMPORT" \
  bash -c "grep -qx 'exportPgmLoc: /usr/libexec/pmdorvan/EXPORT' '$conf' && grep -qx 'importPgmLoc: /usr/libexec/pmdorvan/IMPORT' '$conf'"
check "sample holds only configuration keys" \
  bash -c "! grep -qviE '^(tempDir|pmdataDir|locPOname|dorvanUserName|exportPgmLoc|importPgmLoc|fromAddr|subjectString|processOutbound|processInbound|logFileName|logLevel|adminAddr): ' '$conf'"
check "the site command reads the installed description and names the installed podeliver" \
  bash -c "grep -qx 'site_conf=/etc/pmdorvan/site.conf' '$r/usr/sbin/pmdorvan-site' &&
           grep -qx 'podeliver=/usr/libexec/pmdorvan/podeliver' '$r/usr/sbin/pmdorvan-site'"
check "log rotation covers the service's log folder" grep -q '^/var/log/pmdorvan/' "$r/etc/logrotate.d/pmdorvan"

command -v man >/dev/null || echo "skip manual-page formatting: no man command (apt-get install man-db)"
command -v man >/dev/null && for page in "$r"/usr/share/man/man*/*; do
  [ "$(basename "$page")" = PMDORVN2.8.gz ] && continue  # a .so link to PMDORVAN(8)
  out=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null || echo "man failed")
  check "$(basename "$page") formats without warnings" test -z "$out"
  [ -z "$out" ] || echo "$out"
done
exit $fails
