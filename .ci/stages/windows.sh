#!/usr/bin/env bash
# The 32-bit Windows flavour: cross-compile the DLLs and the tests with MinGW-w64, check which
# DLLs ours import, run every test program once under Wine, and prove that the Linux and the
# Windows build write the same file for the scripted workload and read each other's.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
jobs=$(nproc)

missing=()
for p in g++-mingw-w64-i686 wine wine32:i386; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

cmake --preset windows
cmake --build --preset windows -j "$jobs"
bin=build/windows/bin

# Our DLLs may import the system's DLLs, each other and the two runtime DLLs shipped beside them.
allowed=" KERNEL32.dll msvcrt.dll libgcc_s_dw2-1.dll libwinpthread-1.dll jxdb_common.dll "
for dll in jxdb_common.dll jxdb.dll libgcc_s_dw2-1.dll libwinpthread-1.dll; do
  imports=$(i686-w64-mingw32-objdump -p "$bin/$dll" | awk '/DLL Name:/ {print $3}')
  echo "$dll imports:" $imports
  for name in $imports; do
    case "$allowed" in
      *" $name "*) ;;
      *) echo "$dll imports $name, which a plain Windows lacks"; exit 1 ;;
    esac
  done
done

# The C interface: jxdb.dll exports the C functions of the checked-in list, undecorated (cdecl).
sh tests/capi/exports.sh pe "$bin/jxdb.dll" capi/exports.txt

# One wineserver for the whole run: every Wine process start would otherwise start its own.
export WINEPREFIX="$PWD/build/windows/wine-prefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k || true' EXIT
wineboot -i >/dev/null 2>&1 || true

status=0
for test in "$bin"/*_tests.exe; do
  echo "-- $(basename "$test")"
  wine "$test" --gtest_brief=1 || { echo "FAILED: $(basename "$test")"; status=1; }
done
[ "$status" -eq 0 ] || exit 1

work=build/windows/crossplatform
rm -rf "$work" && mkdir -p "$work"

# The C hosts of <jxdb/c.h>, as C built by MinGW against the DLL.
echo "-- capi_bad_input"
wine "$bin/capi_bad_input.exe" "$(winepath -w "$work")" | tr -d '\r'

# The examples are hosts of the DLLs, as the workload below is.
for example in "$bin"/example_*.exe; do
  name=$(basename "$example" .exe)
  echo "-- $name"
  wine "$example" "$(winepath -w "$work/$name.jxdb")" >"$work/$name.txt" ||
    { cat "$work/$name.txt"; echo "FAILED: $name"; exit 1; }
done

# The same workload on both builds: byte-identical files, each build reading the other's.
linux_tool=build/release/tests/crossplatform/jxdb_workload
[ -f build/release/CMakeCache.txt ] || cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target jxdb_workload
"$linux_tool" write "$work/linux.jxdb" >"$work/linux-write.txt"
wine "$bin/jxdb_workload.exe" write "$(winepath -w "$work/windows.jxdb")" | tr -d '\r' \
  >"$work/windows-write.txt"
cmp "$work/linux.jxdb" "$work/windows.jxdb"
"$linux_tool" read "$work/windows.jxdb" >"$work/linux-reads-windows.txt"
wine "$bin/jxdb_workload.exe" read "$(winepath -w "$work/linux.jxdb")" | tr -d '\r' \
  >"$work/windows-reads-linux.txt"
for dump in windows-write linux-reads-windows windows-reads-linux; do
  diff -u "$work/linux-write.txt" "$work/$dump.txt"
done

# The C host of <jxdb/c.h> on both builds: the same transcript and the same bytes.
cmake --build --preset release -j "$jobs" --target capi_notes
mkdir -p "$work/capi-linux" "$work/capi-windows"
build/release/tests/capi/capi_notes "$work/capi-linux" >"$work/capi-linux.txt"
wine "$bin/capi_notes.exe" "$(winepath -w "$work/capi-windows")" | tr -d '\r' \
  >"$work/capi-windows.txt"
diff -u "$work/capi-linux.txt" "$work/capi-windows.txt"
for file in notes.jxdb notes-copy.jxdb; do
  cmp "$work/capi-linux/$file" "$work/capi-windows/$file"
done
echo "the C host wrote $(stat -c %s "$work/capi-linux/notes.jxdb") identical bytes on both builds"
echo "the Linux and Windows builds wrote $(stat -c %s "$work/linux.jxdb") identical bytes" \
  "and read each other's file back alike"
