#!/usr/bin/env bash
# deb_test - build the .deb from BUILD-DIR's CPack configuration into a temp
# folder and check that it installs under /usr, that every file under /etc is
# a conffile, and that the programs are in it. Usage: deb_test.sh BUILD-DIR
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$out" > "$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort > "$out/files"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | sort > "$out/conffiles"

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
         /usr/lib/systemd/system/pmdorvan.timer /etc/pmdorvan/pmdorvan.conf; do
  check "$f in the package" grep -qx "$f" "$out/files"
done
exit $fails
