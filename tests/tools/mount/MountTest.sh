#!/usr/bin/env bash
# jxdb mount through real programs over a real mount: diff, find, cat, grep, rsync, cp, mv, rm,
# mkdir, ln, chmod, touch, a kill -9 of the mount process, and the errors a program sees.
# Usage: MountTest.sh JXDB. Exits 77 (skipped) where this machine cannot mount FUSE.
set -uo pipefail
JXDB=$(realpath "$1")

skip() {
  echo "SKIPPED: $1"
  exit 77
}
[ "$(uname -s)" = Linux ] || skip "jxdb mount needs Linux"
[ -c /dev/fuse ] || skip "/dev/fuse is missing: this machine offers no FUSE"
[ -r /dev/fuse ] && [ -w /dev/fuse ] || skip "/dev/fuse is not usable by $(id -un)"
[ "$(id -u)" = 0 ] || command -v fusermount3 > /dev/null || skip "not root and no fusermount3"
for program in rsync python3 diff find grep mountpoint; do
  command -v $program > /dev/null || skip "$program is not installed"
done
if "$JXDB" mount --help 2>&1 | grep 'without FUSE' >/dev/null; then skip "jxdb was built without FUSE"; fi

WORK=$(mktemp -d)
PASSED=0
FAILED=0
MOUNTS=()
PIDS=()
cleanup() {
  for dir in "${MOUNTS[@]}"; do mountpoint -q "$dir" 2> /dev/null && umount -l "$dir"; done
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2> /dev/null; done
  mountpoint -q "$WORK/small" 2> /dev/null && umount -l "$WORK/small"
  rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK" || exit 1

# A machine whose kernel refuses FUSE mounts to this process (a container without the right to
# mount) skips; any other failure of the probe fails below like every other case.
mkdir probe
"$JXDB" mount --write --create probe.jxdb probe > probe.out 2>&1
if grep -q "cannot mount .* on " probe.out; then skip "the kernel refuses FUSE mounts here: $(cat probe.out)"; fi
mountpoint -q probe && umount probe

pass() { PASSED=$((PASSED + 1)); }
fail() {
  FAILED=$((FAILED + 1))
  echo "FAILED: $*"
}
# expect NAME COMMAND...: the command succeeds.
expect() {
  local name=$1
  shift
  if "$@" > "$WORK/out" 2>&1; then pass; else
    fail "$name: $* ($(head -c 2000 "$WORK/out"))"
  fi
}
# expect_errno NAME ERRNO PYTHON-STATEMENT: the statement raises OSError with that errno.
expect_errno() {
  local name=$1 errno=$2 statement=$3
  local got
  got=$(python3 -c "
import errno, os, sys
try:
    $statement
    print('none')
except OSError as error:
    print(errno.errorcode.get(error.errno, error.errno))
" 2>&1)
  if [ "$got" = "$errno" ]; then pass; else fail "$name: expected $errno, got $got"; fi
}
# The listing find gives of a tree: path, size, mode, modification time; symbolic links as such.
listing() { (cd "$1" && find . -mindepth 1 -printf '%p %s %m %T@ %y %l\n' | LC_ALL=C sort); }
mount_on() {
  mkdir -p "$2"
  MOUNTS+=("$2")
  "$JXDB" mount "${@:3}" "$1" "$2"
}

# --- A source tree with what a tree holds: nested folders, empty and binary files, modes,
# times with nanoseconds, links, names with spaces and UTF-8.
mkdir -p src/docs/deep/er src/empty src/bin "src/with space"
echo "hello world" > src/a.txt
printf 'needle in a haystack\n' > src/docs/deep/er/find-me.txt
: > src/docs/empty.txt
head -c 200000 /dev/urandom > src/bin/random.bin
head -c 5000 /dev/urandom > "src/with space/grüße.dat"
for i in $(seq 1 30); do echo "file $i" > "src/docs/n$i.txt"; done
ln -s a.txt src/link-to-a
ln -s ../a.txt src/docs/up-link
# Times of another second than now: rsync sets a time only where the seconds differ.
find src -mindepth 1 -exec touch -h -d '2019-06-07 08:09:10.987654321' {} +
chmod 600 src/docs/n1.txt
chmod 755 src/bin/random.bin
chmod 700 src/docs/deep
touch -d '2001-02-03 04:05:06.123456789' src/a.txt src/docs/deep/er
touch -h -d '2002-02-02 02:02:02.5' src/link-to-a
expect "import" "$JXDB" import tree.jxdb src

# --- Read-only: the mount shows the source as it is.
expect "mount read-only" mount_on tree.jxdb "$WORK/ro"
expect "diff -r" diff -r src ro
if [ "$(listing src)" = "$(listing ro)" ]; then pass; else
  fail "find -printf differs: $(diff <(listing src) <(listing ro) | head -20)"
fi
expect "cat every file" bash -c "cd src && find . -type f -print0 | sort -z | xargs -0 cat > ../cat-src &&
  cd ../ro && find . -type f -print0 | sort -z | xargs -0 cat > ../cat-ro && cmp ../cat-src ../cat-ro"
expect "grep -r" bash -c "[ \"\$(grep -rl needle ro)\" = ro/docs/deep/er/find-me.txt ]"
expect "readlink" bash -c "[ \"\$(readlink ro/docs/up-link)\" = ../a.txt ]"
expect_errno "read-only mount refuses a new file" EROFS "open('ro/new', 'w')"
expect_errno "read-only mount refuses mkdir" EROFS "os.mkdir('ro/newdir')"
expect_errno "read-only mount refuses unlink" EROFS "os.unlink('ro/a.txt')"
expect_errno "missing file" ENOENT "open('ro/missing')"
expect_errno "names match exactly" ENOENT "open('ro/A.TXT')"
expect "readers beside a read-only mount" "$JXDB" get tree.jxdb a.txt
expect "umount" "$JXDB" umount ro
expect "unmounted" bash -c "! mountpoint -q ro && [ -z \"\$(ls -A ro)\" ]"

# --- Refusals at mount time.
mkdir -p notempty && touch notempty/x && touch plainfile && mkdir -p m
refused() {
  local name=$1 pattern=$2
  shift 2
  if "$JXDB" "$@" > "$WORK/out" 2>&1; then
    fail "$name: succeeded"
    mountpoint -q m && umount -l m
  elif grep -q "$pattern" "$WORK/out"; then pass; else fail "$name: $(cat "$WORK/out")"; fi
}
refused "missing FILE" "no such database file" mount nothing.jxdb m
refused "missing FILE, writable" "no such database file" mount --write nothing.jxdb m
refused "DIR not empty" "not empty" mount tree.jxdb notempty
refused "DIR not a directory" "not a directory" mount tree.jxdb plainfile
refused "DIR missing" "mount point" mount tree.jxdb no/such/dir
cp tree.jxdb damaged.jxdb
# The first folder's parent link made to point outside the file.
FOLDER=$("$JXDB" dump --type jxdb.folder damaged.jxdb | awk '$2 == "jxdb.folder" { print $1; exit }')
printf '\x00\xff\xff\x7f' | dd of=damaged.jxdb bs=1 seek=$((FOLDER + 28)) conv=notrunc status=none
refused "damaged FILE, --check" "damaged" mount --check damaged.jxdb m
refused "damaged FILE, writable" "damaged" mount --write damaged.jxdb m
# Without --check a file closed cleanly is checked as it is read: the damage fails with EIO.
expect "damaged FILE mounts read-only" mount_on damaged.jxdb "$WORK/dm"
expect_errno "damage read is EIO" EIO "
    def fail(error): raise error
    for folder, _, files in os.walk('dm', onerror=fail):
        [open(os.path.join(folder, f), 'rb').read() for f in files]"
expect "umount the damaged one" "$JXDB" umount dm
refused "not a mount" "not a jxdb mount" umount m

# --- Writable: rsync into an empty mount, then the export is the source.
expect "mount --write --create" mount_on rs.jxdb "$WORK/rw" --write --create
refused "busy FILE" "busy" mount --write rs.jxdb m
expect "rsync -a into the mount" rsync -a src/ rw/
expect "diff -r through the mount" diff -r src rw
expect "readers beside a writable mount" "$JXDB" ls rs.jxdb docs
# A read-only mount beside the writable one reads the last commit, and its umount does not wait
# for the other mount's process to let go of the file.
expect "read-only mount beside a writable one" mount_on rs.jxdb "$WORK/ro2"
expect "diff -r through the read-only mount" diff -r src ro2
expect "umount of the read-only one" "$JXDB" umount ro2
expect "umount writable" "$JXDB" umount rw
expect "check after rsync" "$JXDB" check rs.jxdb
expect "export" "$JXDB" export rs.jxdb exported
expect "diff -r of the export" diff -r src exported
if [ "$(listing src)" = "$(listing exported)" ]; then pass; else
  fail "export's find -printf differs: $(diff <(listing src) <(listing exported) | head -20)"
fi

# --- Writable: the programs a user runs, checked with jxdb ls and get afterwards.
expect "mount again" mount_on rs.jxdb "$WORK/rw" --write
expect "cp" cp src/a.txt rw/docs/copied.txt
expect "cp -p over" cp -p src/bin/random.bin rw/docs/random-copy.bin
expect "mv across folders" mv rw/docs/n2.txt "rw/with space/moved.txt"
expect "mv a folder" mv rw/docs/deep rw/deep-moved
expect "mv onto an existing file" mv rw/docs/n3.txt rw/docs/n4.txt
expect "rename to another letter case" mv rw/docs/n5.txt rw/docs/N5.txt
expect "rm -r" rm -r rw/empty rw/bin
expect "mkdir -p" mkdir -p rw/new/one/two
expect "ln -s" ln -s ../../a.txt rw/new/one/link
expect "chmod" chmod 640 rw/docs/n6.txt
expect "chmod to no permission at all" chmod 000 rw/docs/n7.txt
expect "chmod a folder" chmod 711 rw/new/one
expect "touch -d" touch -d '2010-05-06 07:08:09' rw/docs/n7.txt
expect "append" bash -c "echo more >> rw/a.txt"
expect "truncate" truncate -s 3 rw/docs/n8.txt
expect "overwrite" bash -c "echo short > rw/docs/n9.txt"
expect "write while open, read back" bash -c "exec 3> rw/open.txt; echo partial >&3;
  [ \"\$(cat rw/open.txt)\" = partial ]; exec 3>&-"
expect "unlink an open file" bash -c "exec 3> rw/gone.txt; rm rw/gone.txt; echo x >&3; exec 3>&-;
  [ ! -e rw/gone.txt ]"
# An open file's data is committed when synced, and by the mount itself within a second. The
# writer is a process of its own that starts none: every close of a descriptor commits, also a
# child's copy closed at exec.
cat > sync_writer.py << 'EOF'
import os, time
synced = open('rw/synced.txt', 'w')
synced.write('synced')
synced.flush()
os.fsync(synced.fileno())
ticked = open('rw/ticked.txt', 'w')
ticked.write('ticking')
ticked.flush()
open('written', 'w').close()
time.sleep(4)
EOF
python3 sync_writer.py &
WRITER=$!
for _ in $(seq 1 100); do [ -e written ] && break; sleep 0.05; done
if [ "$("$JXDB" get rs.jxdb synced.txt)" = synced ]; then pass; else fail "fsync did not commit"; fi
sleep 2
if [ "$("$JXDB" get rs.jxdb ticked.txt)" = ticking ]; then pass; else
  fail "an open file was not committed within a second"
fi
wait "$WRITER"
expect "jxdb get beside the mount" bash -c "[ \"\$('$JXDB' get rs.jxdb docs/copied.txt)\" = 'hello world' ]"
expect_errno "ENOENT" ENOENT "open('rw/docs/none.txt')"
expect_errno "EEXIST: a folder beside one in another letter case" EEXIST "os.mkdir('rw/DOCS')"
expect_errno "EEXIST: a file beside one in another letter case" EEXIST "open('rw/A.txt', 'w')"
expect_errno "EEXIST: rename onto another letter case" EEXIST "os.rename('rw/docs/n10.txt', 'rw/docs/N11.TXT')"
expect_errno "EINVAL: a backslash" EINVAL "open('rw/back\\\\slash', 'w')"
expect_errno "ENOTEMPTY" ENOTEMPTY "os.rmdir('rw/docs')"
expect_errno "EISDIR" EISDIR "open('rw/docs', 'w')"
expect_errno "ENOTDIR" ENOTDIR "open('rw/a.txt/x')"
expect "umount after the changes" "$JXDB" umount rw
expect "check after the changes" "$JXDB" check rs.jxdb
get_is() {
  local path=$1 expected=$2
  local got
  got=$("$JXDB" get rs.jxdb "$path" 2>&1)
  if [ "$got" = "$expected" ]; then pass; else fail "get $path: '$got', expected '$expected'"; fi
}
get_is docs/copied.txt "hello world"
get_is "with space/moved.txt" "file 2"
get_is docs/n4.txt "file 3"
get_is deep-moved/er/find-me.txt "needle in a haystack"
get_is a.txt "$(printf 'hello world\nmore')"
get_is docs/n8.txt "fil"
get_is docs/n9.txt "short"
get_is open.txt "partial"
expect "random-copy stored whole" bash -c "'$JXDB' get rs.jxdb docs/random-copy.bin | cmp - src/bin/random.bin"
ls_has() {
  local name=$1 pattern=$2
  shift 2
  if "$JXDB" ls "$@" > "$WORK/out" 2>&1 && grep -qE "$pattern" "$WORK/out"; then pass; else
    fail "$name: $(cat "$WORK/out")"
  fi
}
ls_has "touch -d stored" "n7.txt .*2010-05-06 07:08" -l rs.jxdb docs
ls_has "ln -s stored" "link -> \.\./\.\./a\.txt" -l rs.jxdb new/one
ls_has "letter case changed" "^N5.txt" rs.jxdb docs
ls_has "rm -r removed" "^docs/" rs.jxdb
if "$JXDB" ls rs.jxdb | grep -E '^(bin|empty)/' >/dev/null; then fail "rm -r left folders"; else pass; fi
if "$JXDB" ls rs.jxdb | grep 'gone.txt' >/dev/null; then fail "an unlinked open file came back"; else pass; fi
expect "export after the changes" "$JXDB" export rs.jxdb exported2
expect "modes and times exported" bash -c "[ \"\$(stat -c '%a' exported2/docs/n6.txt)\" = 640 ] &&
  [ \"\$(stat -c '%a' exported2/docs/n7.txt)\" = 0 ] &&
  [ \"\$(stat -c '%a' exported2/new/one)\" = 711 ] &&
  [ \"\$(stat -c '%Y' exported2/docs/random-copy.bin)\" = \"\$(stat -c '%Y' src/bin/random.bin)\" ]"

# --- Foreground: SIGTERM unmounts and commits.
mkdir -p fg
MOUNTS+=("$WORK/fg")
"$JXDB" mount --foreground --write rs.jxdb fg &
FOREGROUND=$!
PIDS+=("$FOREGROUND")
for _ in $(seq 1 200); do mountpoint -q fg && break; sleep 0.05; done
expect "foreground mount" mountpoint -q fg
expect "write in the foreground mount" bash -c "echo fg > fg/fg.txt"
kill -TERM "$FOREGROUND"
wait "$FOREGROUND"
expect "SIGTERM ends the foreground mount" bash -c "! mountpoint -q fg"
get_is fg.txt "fg"

# --- kill -9 of the mount process while files are written into it: every file closed before
# the kill is whole after a new mount, and the checkers are clean.
mkdir -p many
for i in $(seq 1 300); do head -c $((4000 + i * 97)) /dev/urandom > "many/f$i"; done
mkdir -p kill
MOUNTS+=("$WORK/kill")
"$JXDB" mount --foreground --write --create killed.jxdb kill &
KILLED=$!
PIDS+=("$KILLED")
for _ in $(seq 1 200); do mountpoint -q kill && break; sleep 0.05; done
mkdir kill/copied
: > closed.log
(for i in $(seq 1 300); do cp "many/f$i" "kill/copied/f$i" && echo "f$i" >> closed.log || break; done) 2> /dev/null &
WRITER=$!
rsync -a many/ kill/synced/ > /dev/null 2>&1 &
RSYNC=$!
for _ in $(seq 1 200); do [ "$(wc -l < closed.log 2> /dev/null || echo 0)" -ge 40 ] && break; sleep 0.05; done
kill -9 "$KILLED"
wait "$WRITER" "$RSYNC" "$KILLED" 2> /dev/null
expect "umount of a killed mount" "$JXDB" umount kill
CLOSED=$(wc -l < closed.log)
if [ "$CLOSED" -ge 40 ] && [ "$CLOSED" -lt 300 ]; then pass; else
  fail "the kill came after $CLOSED of 300 files"
fi
expect "a new mount after the kill" mount_on killed.jxdb "$WORK/kill" --write
WHOLE=0
while read -r name; do
  if cmp -s "many/$name" "kill/copied/$name"; then WHOLE=$((WHOLE + 1)); else
    fail "$name was closed before the kill but is not whole"
  fi
done < closed.log
[ "$WHOLE" = "$CLOSED" ] && pass
# rsync renames each file into place once it is closed: any it renamed is whole.
for file in kill/synced/f*; do
  [ -e "$file" ] || continue
  cmp -s "many/$(basename "$file")" "$file" || fail "rsync's $(basename "$file") is not whole"
done
expect "umount after the kill" "$JXDB" umount kill
expect "check after the kill" "$JXDB" check killed.jxdb

# --- ENOSPC: the database on a file system without room.
mkdir -p small
if mount -t tmpfs -o size=6m tmpfs small 2> /dev/null; then
  expect "mount on the small file system" mount_on small/full.jxdb "$WORK/full" --write --create
  expect "a small file fits" bash -c "echo fits > full/fits.txt"
  expect_errno "ENOSPC" ENOSPC "
    f = open('full/big', 'wb')
    for _ in range(40): f.write(os.urandom(1 << 18))
    f.close()"
  expect "the mount works on after ENOSPC" bash -c "[ \"\$(cat full/fits.txt)\" = fits ] && rm -f full/big && mkdir full/after"
  expect "umount of the full one" "$JXDB" umount full
  expect "check after ENOSPC" "$JXDB" check small/full.jxdb
  umount small
else
  echo "note: no tmpfs could be mounted here: the ENOSPC case is left out"
fi

echo "mount: $PASSED passed, $FAILED failed"
[ "$FAILED" = 0 ]
