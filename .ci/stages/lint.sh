#!/usr/bin/env bash
# The lint stage: clang-format (check only) over every C/C++ file of ours, and clang-tidy over the
# library's sources (common/, database/, treedatabase/), each with the repo's configuration
# (.clang-format, .clang-tidy). Any formatting drift or any finding fails the stage.
# Locally: bash .ci/stages/lint.sh   (configures build/release first if it has not been)
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)
build=build/release
status=0

for tool in clang-format clang-tidy python3; do
  command -v "$tool" >/dev/null || { echo "lint: $tool is missing (see .ci/packages)"; exit 1; }
done

# Ours: every C/C++ file that git tracks.
mapfile -d '' sources < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
echo "-- clang-format $(clang-format --version | grep -o '[0-9][0-9.]*' | head -1):" \
  "${#sources[@]} files"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
format_ok=1
printf '%s\0' "${sources[@]}" |
  xargs -0 -P "$jobs" -n 16 clang-format --style=file --dry-run -Werror 2>"$work/format.log" ||
  format_ok=0
drift=$(grep -oE '^[^:]+:[0-9]+:[0-9]+: (error|warning):' "$work/format.log" | cut -d: -f1 |
  sort -u || true)
if [ -n "$drift" ]; then
  echo "$(echo "$drift" | wc -l) files differ from .clang-format (clang-format -i FILE mends one):"
  echo "$drift" | sed 's/^/  /'
  status=1
elif [ "$format_ok" -eq 0 ]; then
  cat "$work/format.log"
  status=1
fi

# clang-tidy takes the flags of the release build: of each library source the command of the
# shared libraries (compile_commands.json also holds the tests' static copy and the write-path
# check of the same files, which would only repeat the findings).
[ -f "$build/compile_commands.json" ] || cmake --preset release >/dev/null
python3 - "$build/compile_commands.json" "$work/compile_commands.json" <<'PY'
import json, os, re, sys
commands = json.load(open(sys.argv[1]))
ours = [c for c in commands if re.search(r" -o \S*/(jxdb|jxdb_common)\.dir/", c["command"])
        and os.path.relpath(c["file"]).split(os.sep)[0] in ("common", "database", "treedatabase", "capi")]
if not ours:
    sys.exit("lint: no library source in " + sys.argv[1])
json.dump(ours, open(sys.argv[2], "w"), indent=1)
PY
mapfile -t library < <(python3 -c 'import json, sys
for c in json.load(open(sys.argv[1])): print(c["file"])' "$work/compile_commands.json")
echo "-- clang-tidy $(clang-tidy --version | grep -o '[0-9][0-9.]*' | head -1):" \
  "${#library[@]} library sources"
tidy_ok=1
# Each file's output goes to a log of its own, so that runs side by side do not interleave; clang's
# count of the diagnostics it hid (system headers, other files) is left out: it is no finding.
mkdir "$work/tidy"
printf '%s\n' "${library[@]}" |
  xargs -P "$jobs" -I{} sh -c 'clang-tidy -p "$1" --quiet --warnings-as-errors="*" "$2" \
    >"$1/tidy/$(echo "$2" | tr / _).log" 2>&1' sh "$work" {} || tidy_ok=0
cat "$work"/tidy/*.log | grep -v '^[0-9]* warnings\? .*generated\.$' || true
if [ "$tidy_ok" -eq 0 ]; then
  echo "clang-tidy has findings (above)"
  status=1
fi

[ "$status" -eq 0 ] && echo "lint passed"
exit "$status"
