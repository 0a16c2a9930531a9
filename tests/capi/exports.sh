#!/bin/sh
# Compares the C functions a build of the library exports with the checked-in list:
#   exports.sh elf libjxdb.so capi/exports.txt     (nm's dynamic symbol table)
#   exports.sh pe jxdb.dll capi/exports.txt        (the DLL's export table, MinGW's objdump)
# Every exported name that begins with jxdb_ must be on the list and every listed name
# exported, undecorated (a name with '@' or a leading '_' is no name of the list).
set -eu
kind=$1 library=$2 list=$3
actual=$(mktemp) expected=$(mktemp)
trap 'rm -f "$actual" "$expected"' EXIT
case "$kind" in
  elf) nm -D --defined-only "$library" | awk '$2 == "T" {print $3}' ;;
  pe) ${OBJDUMP:-i686-w64-mingw32-objdump} -p "$library" |
        awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && NF == 0 {on = 0}
             on {print $NF}' ;;
  *) echo "unknown kind $kind" >&2; exit 2 ;;
esac | grep -E '^_?jxdb_' | LC_ALL=C sort >"$actual"
grep -v '^#' "$list" | LC_ALL=C sort >"$expected"
if ! diff -u "$expected" "$actual"; then
  echo "the C exports of $library differ from $list (- listed, + exported)"
  exit 1
fi
echo "$library exports the $(wc -l <"$expected") C functions of $list"
