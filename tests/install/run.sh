#!/usr/bin/env bash
# Installs the build tree given into a temporary prefix, then builds and runs a consumer with
# find_package and with pkg-config.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$here" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer" "$work/cmake.jxdb"
libdir=$(ls -d "$work"/prefix/lib*/pkgconfig | head -1)
PKG_CONFIG_PATH="$libdir" g++ -std=c++17 "$here/main.cpp" -o "$work/pc-consumer" \
  $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs jxdb) -Wl,-rpath,"$(dirname "$libdir")"
"$work/pc-consumer" "$work/pkgconfig.jxdb"

# A C host of <jxdb/c.h>, strict C99, with pkg-config: the example of docs/c-api.md.
awk '/^```c$/ {on = 1; next} /^```$/ {on = 0} on' "$here/../../docs/c-api.md" >"$work/c-host.c"
PKG_CONFIG_PATH="$libdir" gcc -std=c99 -Wall -Wextra -Wpedantic -Werror "$work/c-host.c" \
  -o "$work/c-host" $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs jxdb) \
  -Wl,-rpath,"$(dirname "$libdir")"
(cd "$work" && ./c-host) | grep -x "hello world" >/dev/null || { echo "the C host failed"; exit 1; }

# Every installed header compiles on its own, strictly, with only include/ on the path: no header
# leans on another path or on a header it does not include itself.
include=$(ls -d "$work"/prefix/include)
[ ! -e "$include/common" ] && [ ! -e "$include/database" ] || { echo "headers outside jxdb/"; exit 1; }
count=0
while IFS= read -r header; do
  printf '#include <%s>\n' "${header#"$include"/}" |
    g++ -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
      -I"$include" -x c++ - ||
    { echo "installed header $header does not compile on its own"; exit 1; }
  count=$((count + 1))
done < <(find "$include/jxdb" -name '*.h' | sort)
for standard in c99 c11; do
  gcc -std=$standard -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$include" -x c \
    "$include/jxdb/c.h" || { echo "jxdb/c.h does not compile as $standard"; exit 1; }
done
echo "installed headers: $count compile on their own (jxdb/c.h also as C99 and C11)"

# The Python package, when it was built: imported from the installed prefix alone.
package=$(ls -d "$work"/prefix/lib*/python3*/site-packages/jxdb 2>/dev/null | head -1 || true)
if [ -n "$package" ]; then
  python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
  (cd "$work" && PYTHONPATH=$(dirname "$package") "${python:-python3}" - "$work/python.jxdb") <<'PY'
import sys
import jxdb
assert jxdb.__file__.startswith(sys.argv[1].rsplit("/", 1)[0] + "/prefix/"), jxdb.__file__
with jxdb.FolderTree(sys.argv[1]) as tree:
    tree.put("installed/hello", b"from the prefix")
    assert tree.get("INSTALLED/HELLO") == b"from the prefix"
with jxdb.Store(sys.argv[1]) as store:
    assert len(list(store.records("jxdb.item"))) == 1
PY
  echo "python package: imported from the prefix"
fi
