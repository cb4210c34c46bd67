#!/usr/bin/env bash
# End-to-end tests of the Windows program, run under wine:
#   tests/windows/end_to_end.sh build-win/eolconv.exe
# Wine shows the Linux root as drive Z: and $WINEPREFIX/drive_c as C:.
set -euo pipefail
exe=$(realpath "$1")
wine=${WINE64:-/usr/lib/wine/wine64}
export WINEDEBUG=-all LANG=C.UTF-8
work=$(mktemp -d)
own_prefix=
if [ -z "${WINEPREFIX:-}" ]; then
  own_prefix=$(mktemp -d)
  export WINEPREFIX=$own_prefix
fi
exfat_device=
cleanup() {
  for mounted in "$work/t17" "$work/t22" "$work/t28"; do
    mountpoint -q "$mounted" 2>/dev/null && umount "$mounted"
  done
  [ -z "$exfat_device" ] || losetup -d "$exfat_device" 2>/dev/null || true
  chmod -R u+w "$work" 2>/dev/null || true
  rm -rf "$work"
  "${wine%64}server" -k 2>/dev/null || true
  [ -z "$own_prefix" ] || rm -rf "$own_prefix"
}
trap cleanup EXIT
# One wine server for the whole script. Left to itself it ends once its
# last program has been gone a moment, and runs here now and then ended at
# once with status 1 and wine's own "wine client error: ... recvmsg:
# Connection reset by peer" (or nothing): once in 3,000 of the runs at once
# below, once in 1,200 on a loaded machine. With one server kept, none in
# 1,560 on a loaded machine. A server the caller left (its own wine runs)
# is ended first, since a second cannot start beside it; the kept one
# lets go of this script's output, so that a caller reading it through a
# pipe is not held after the script ends.
"${wine%64}server" -k 2>/dev/null || true
"${wine%64}server" -w
"${wine%64}server" -p </dev/null >/dev/null 2>&1

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# signal_run SIGNAL: sends SIGNAL to the program itself, not to the helper
# that started it nor to strace: wine shows a Windows command line, the
# program's led by its own path (which may hold spaces), the helper's by the
# helper's.
signal_run() {
  local pid sent=1
  for pid in $(pgrep -f '^[A-Za-z]:\\.*\\eolconv\.exe -d'); do
    case $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) in
      *eolconv_hold*) ;;
      *) kill "-$1" "$pid" && sent=0 ;;
    esac
  done
  return $sent
}

# run DIR ARGS...: runs the program in DIR; sets status, out and err.
run() {
  local dir=$1
  shift
  set +e
  (cd "$dir" && "$wine" "$exe" "$@" >"$work/.out" 2>"$work/.err")
  status=$?
  set -e
  out=$(od -An -c "$work/.out" | tr -s ' ')
  err=$(cat "$work/.err")
}

expect_status() { [ "$status" = "$1" ] || fail "$2: status $status, expected $1 (stderr: $err)"; }
expect_bytes() {  # FILE PRINTF-FORMAT WHAT
  cmp -s "$1" <(printf "$2") || fail "$3: $1 holds $(od -An -c "$1" | head -2)"
}
expect_names() {  # DIR "NAMES..." WHAT
  local now
  now=$(ls -A "$1" 2>&1 | sort | tr '\n' ' ' || true)
  [ "$now" = "$2 " ] || fail "$3: $1 holds '$now', expected '$2 '"
}
# A run stopped among many files (f*.txt, DOS form before it): each holds
# its whole old or new text, and some still the old.
expect_stopped_in_the_middle() {  # DIR WHAT
  local f old=0
  for f in "$1"/f*.txt; do
    if cmp -s "$f" <(printf "$dos"); then
      old=$((old + 1))
    else
      expect_bytes "$f" "$unix" "$2: $(basename "$f")"
    fi
  done
  ((old > 0)) || fail "$2: the run was not stopped before its end"
}

dos='one\r\ntwo\r\n'
unix='one\ntwo\n'
lfcr='one\n\rtwo\n\r'
fresh() {  # fresh DIR FILES...: DIR holds just FILES, in DOS form
  local dir=$1
  shift
  chmod -R u+w "$dir" 2>/dev/null || true
  rm -rf "$dir"
  mkdir -p "$dir"
  for f in "$@"; do
    mkdir -p "$(dirname "$dir/$f")"
    printf "$dos" >"$dir/$f"
  done
}

# Usage text: CR LF line ends, as text-mode output has on Windows.
run "$work"
expect_status 1 "no arguments"
grep -q 'eolconv.exe -\[u|d\] <file names>' "$work/.out" || fail "usage names argv[0]: $(cat "$work/.out")"
[ "$(grep -c $'\r$' "$work/.out")" = 4 ] || fail "usage lines end in CR LF: $out"
run "$work" -D x
expect_status 1 "-D is refused"
run "$work" -u
expect_status 0 "switch alone"

# Backslashes, forward slashes and case-insensitive names.
d=$work/t1
fresh "$d" top.txt UPPER.TXT sub/a.txt sub/B.TXT sub/x/c.txt sub/keep.dat
run "$d" -d 'SUB\*.TXT' 'sub\X/*.txt' '*.TXT'
expect_status 0 "separators"
for f in top.txt UPPER.TXT sub/a.txt sub/B.TXT sub/x/c.txt; do expect_bytes "$d/$f" "$unix" "separators: $f"; done
expect_bytes "$d/sub/keep.dat" "$dos" "separators: keep.dat"
expect_names "$d/sub" "B.TXT a.txt keep.dat x" "separators: nothing left in sub"

# A drive prefix standing alone, and drive plus directory: Z: is the Linux
# root and the current drive here.
d=$work/t2
fresh "$d" a.txt sub/b.txt
run "$d" -u 'Z:*.txt' 'Z:SUB\*.TXT'
expect_status 0 "drive prefix"
expect_bytes "$d/a.txt" "$lfcr" "drive prefix: a.txt"
expect_bytes "$d/sub/b.txt" "$lfcr" "drive prefix: sub/b.txt"
expect_names "$d" "a.txt sub" "drive prefix: nothing left"

# A pattern on another drive than the current one.
c_dir=$WINEPREFIX/drive_c/eolconv-test
fresh "$c_dir" far.txt
run "$work" -d 'C:\eolconv-test\*.txt'
expect_status 0 "other drive"
expect_bytes "$c_dir/far.txt" "$unix" "other drive: far.txt"
expect_names "$c_dir" "far.txt" "other drive: nothing left"
rm -rf "$c_dir"

# Own matching, not the system's: no 8.3 short names, `?` is one character.
d=$work/t3
fresh "$d" page.html abc.TXT 'é€😀.txt' .hidden
mkdir "$d/dir.txt"
run "$d" -d '*.htm' 'A?C.txt' '?€?.txt' '.*'
expect_status 0 "matching"
expect_bytes "$d/page.html" "$dos" "*.htm must not match page.html"
expect_bytes "$d/abc.TXT" "$unix" "case-insensitive ?"
expect_bytes "$d/é€😀.txt" "$unix" "non-ASCII name"
expect_bytes "$d/.hidden" "$unix" "hidden file"
expect_names "$d" ".hidden abc.TXT dir.txt page.html é€😀.txt" "matching: nothing left"

# A non-ASCII name given literally.
fresh "$d" 'é€😀.txt'
run "$d" -u 'é€😀.txt'
expect_status 0 "literal non-ASCII name"
expect_bytes "$d/é€😀.txt" "$lfcr" "literal non-ASCII name"

# The read-only attribute: the file is refused and the run goes on.
d=$work/t4
fresh "$d" a.txt ro.txt z.txt
chmod a-w "$d/ro.txt"
run "$d" -d '*.txt'
expect_status 1 "read-only"
case $err in ro.txt:\ *) ;; *) fail "read-only: error line '$err'" ;; esac
[ "$(printf '%s\n' "$err" | wc -l)" = 1 ] || fail "read-only: one error line, got '$err'"
expect_bytes "$d/ro.txt" "$dos" "read-only file kept"
expect_bytes "$d/a.txt" "$unix" "read-only: a.txt"
expect_bytes "$d/z.txt" "$unix" "read-only: z.txt after it"
expect_names "$d" "a.txt ro.txt z.txt" "read-only: nothing left"

# A copy left by a killed run goes with the next conversion of its file (in
# any case of its suffix); a copy of another file and look-alikes stay.
d=$work/t5
fresh "$d" a.txt b.txt .a.txt.ABCDEFGH.eolconv-tmp .a.txt.abcdefgh.EOLCONV-TMP \
  .b.txt.ABCDEFGH.eolconv-tmp .a.txt.ABCDEFG.eolconv-tmp
run "$d" -d a.txt
expect_status 0 "abandoned copies"
expect_bytes "$d/a.txt" "$unix" "abandoned copies: a.txt"
expect_names "$d" ".a.txt.ABCDEFG.eolconv-tmp .b.txt.ABCDEFGH.eolconv-tmp a.txt b.txt" \
  "abandoned copies: only those of a.txt removed"
# Under such a name, other text may be another program's work (a save that
# a killed run left there, on a folder Linux shares): it stays, named, and
# the file is converted once it is moved away. (Other text longer than
# twice the file cannot be a copy of it, and is not even read, as on Linux.)
fresh "$d" a.txt
printf 'precious\r\n' >"$d/.a.txt.ABCDEFGH.eolconv-tmp"
run "$d" -d a.txt
expect_status 1 "other text under a copy's name"
[ "$err" = ".a.txt.ABCDEFGH.eolconv-tmp: left in place: it is not a copy of a.txt and may hold another program's work; a.txt is converted once it is moved away"$'\r' ] ||
  fail "other text under a copy's name: error '$err'"
expect_bytes "$d/.a.txt.ABCDEFGH.eolconv-tmp" 'precious\r\n' "other text under a copy's name: kept"
expect_bytes "$d/a.txt" "$dos" "other text under a copy's name: a.txt left"

# A killed run's copy is judged before anything else is asked of its file,
# as on Linux (the same table there): whether the file needs a change, or
# may be replaced, changes nothing of what becomes of the copy.
copy=.a.txt.ABCDEFGH.eolconv-tmp
fresh "$d"
printf "$unix" >"$d/a.txt"
printf "$dos" >"$d/$copy"
run "$d" -d a.txt
expect_status 0 "copy beside a file that needs no change"
expect_names "$d" "a.txt" "copy beside a file that needs no change: removed"
fresh "$d" a.txt
printf "$unix" >"$d/$copy"
chmod a-w "$d/a.txt"
run "$d" -d a.txt
expect_status 1 "copy beside a read-only file"
expect_names "$d" "a.txt" "copy beside a read-only file: removed"
chmod u+w "$d/a.txt"
fresh "$d"
printf "$unix" >"$d/a.txt"
printf 'precious\n' >"$d/$copy"
run "$d" -d a.txt
expect_status 1 "other text beside a file that needs no change"
[ "$err" = "$copy: left in place: it is not a copy of a.txt and may hold another program's work; a.txt is converted once it is moved away"$'\r' ] ||
  fail "other text beside a file that needs no change: error '$err'"
expect_bytes "$d/$copy" 'precious\n' "other text beside a file that needs no change: kept"
# Where a rename cannot replace an open file (under wine), a run gives the
# file a second name of the copy's form while it looks at it; one a killed
# run left goes with the next conversion, which the name's going does not
# make refuse the file.
fresh "$d" a.txt
ln "$d/a.txt" "$d/$copy"
run "$d" -d a.txt
expect_status 0 "a killed run's second name of the file"
expect_bytes "$d/a.txt" "$unix" "a killed run's second name of the file: a.txt"
expect_names "$d" "a.txt" "a killed run's second name of the file: removed"

# A file that needs no change is left as it is, date and all.
d=$work/t6
fresh "$d"
printf "$unix" >"$d/done.txt"
touch -d '2001-01-01 00:00:00' "$d/done.txt"
run "$d" -d done.txt
expect_status 0 "no change needed"
expect_bytes "$d/done.txt" "$unix" "no change needed"
[ "$(stat -c %Y "$d/done.txt")" = "$(date -d '2001-01-01 00:00:00' +%s)" ] ||
  fail "no change needed: the date changed"

# A name given without wildcards is looked up with the file system's own
# comparison, and converted under the name it has; a path past MAX_PATH
# works by name and by pattern.
d=$work/t12
long=$(printf 'l%.0s' $(seq 1 100))
fresh "$d" lower.txt "$long/$long/$long/deep.txt" "$long/$long/$long/deeper.txt"
run "$d" -d LOWER.TXT "$long\\$long\\$long\\deep.txt"
expect_status 0 "looked up"
expect_bytes "$d/lower.txt" "$unix" "looked up: lower.txt"
expect_bytes "$d/$long/$long/$long/deep.txt" "$unix" "looked up: past MAX_PATH"
expect_bytes "$d/$long/$long/$long/deeper.txt" "$dos" "looked up: only the one named"
run "$d" -d "$long/$long/$long/*.txt"
expect_status 0 "past MAX_PATH by pattern"
expect_bytes "$d/$long/$long/$long/deeper.txt" "$unix" "past MAX_PATH by pattern"
expect_names "$d" "$long lower.txt" "looked up: nothing left"
expect_names "$d/$long/$long/$long" "deep.txt deeper.txt" "past MAX_PATH: nothing left"

# A name that is a link is passed over, and its target keeps its name and
# text; wine shows a Unix symbolic link as the file it points to.
d=$work/t7
fresh "$d" other/t.txt same.txt
ln -s other/t.txt "$d/l.txt"
ln -s same.txt "$d/l2.txt"
run "$d" -d '*.txt' l.txt
expect_status 0 "links"
[ -L "$d/l.txt" ] && [ -L "$d/l2.txt" ] || fail "links: a link was replaced"
expect_bytes "$d/other/t.txt" "$dos" "links: the target of l.txt"
expect_bytes "$d/same.txt" "$unix" "links: same.txt, converted under its own name"
expect_names "$d" "l.txt l2.txt other same.txt" "links: nothing left"

# Hidden and System stay; an access list that gives others nothing still
# gives them nothing (wine keeps it as the Unix mode).
d=$work/t8
fresh "$d" hidden.txt system.txt private.txt
(cd "$d" && "$wine" attrib +h hidden.txt && "$wine" attrib +s system.txt)
chmod 600 "$d/private.txt"
run "$d" -d '*.txt'
expect_status 0 "attributes"
(cd "$d" && "$wine" attrib hidden.txt && "$wine" attrib system.txt) >"$work/.attrib"
grep -Eq '^[A-Z ]*H[A-Z ]* .*hidden.txt' "$work/.attrib" || fail "attributes: hidden lost: $(cat "$work/.attrib")"
grep -Eq '^[A-Z ]*S[A-Z ]* .*system.txt' "$work/.attrib" || fail "attributes: system lost: $(cat "$work/.attrib")"
(($(stat -c %#a "$d/private.txt") & 7)) && fail "attributes: others may read private.txt now"
for f in hidden.txt system.txt private.txt; do expect_bytes "$d/$f" "$unix" "attributes: $f"; done
expect_names "$d" "hidden.txt private.txt system.txt" "attributes: nothing left"

# A file held open with no sharing by another program: held for a moment,
# it is waited for; held for long, the run gives up on it after about two
# seconds with one error line, the file keeps its text, and the run goes on
# to the next file.
hold=$(dirname "$exe")/eolconv_hold.exe
exe_windows=$("$wine" winepath -w "$exe" 2>/dev/null)
d=$work/t9
for held_ms in 800 20000; do
  fresh "$d" held.txt next.txt
  program=$exe exe=$hold
  run "$d" held.txt "$held_ms" "$exe_windows" -d held.txt next.txt
  exe=$program
  if [ "$held_ms" = 800 ]; then
    expect_status 0 "held for a moment"
    expect_bytes "$d/held.txt" "$unix" "held for a moment"
  else
    expect_status 1 "held for long"
    [ "$err" = $'held.txt: Sharing violation.\r' ] || fail "held for long: error '$err'"
    expect_bytes "$d/held.txt" "$dos" "held for long: old text kept"
  fi
  expect_bytes "$d/next.txt" "$unix" "held $held_ms ms: the next file converted"
  expect_names "$d" "held.txt next.txt" "held $held_ms ms: nothing left"
done

# Held by a reader that shares only reading: the rename is denied, and the
# line says why, as for any other held file; the run goes on.
fresh "$d" held.txt next.txt
program=$exe exe=$hold
run "$d" --reader held.txt 20000 "$exe_windows" -d held.txt next.txt
exe=$program
expect_status 1 "held by a reader"
[ "$err" = $'held.txt: Sharing violation.\r' ] || fail "held by a reader: error '$err'"
expect_bytes "$d/held.txt" "$dos" "held by a reader: old text kept"
expect_bytes "$d/next.txt" "$unix" "held by a reader: the next file converted"
expect_names "$d" "held.txt next.txt" "held by a reader: nothing left"

# A directory held by another program, with the right to delete it or
# sharing nothing, cannot be searched: the pattern, or the file named in it,
# is refused with the reason, and the run goes on.
d=$work/t19
for how in delete alone; do
  for pattern in 'dd\*.txt' 'dd\a.txt'; do
    fresh "$d" dd/a.txt b.txt
    program=$exe exe=$hold
    run "$d" --directory "$how" dd 20000 "$exe_windows" -d "$pattern" b.txt
    exe=$program
    expect_status 1 "directory held ($how), $pattern"
    [ "$err" = "$pattern: Sharing violation."$'\r' ] ||
      fail "directory held ($how), $pattern: error '$err'"
    expect_bytes "$d/dd/a.txt" "$dos" "directory held ($how), $pattern: a.txt kept"
    expect_bytes "$d/b.txt" "$unix" "directory held ($how), $pattern: the next file converted"
    expect_names "$d/dd" "a.txt" "directory held ($how), $pattern: nothing left"
  done
done

# The name must still hold the text that was read. Another program appends
# to the file right after the run lets go of its reading handle, which
# under wine (no POSIX rename) comes before the rename, or rotates it away
# (renames it, makes a new one) or deletes it while the run reads it (the
# helper holds the run's thread meanwhile; 42 MB, so that the helper sees
# the run reading): the file is left as that program made it. (With POSIX
# semantics the run keeps the file from writers until after the rename, so
# there the helper's append would come only after it.)
big_log() { (set +o pipefail; yes $'line\r' | head -n 7000000); }
# A logger that keeps its new log open after the rotation (rotate-held) is
# held on to: the line still says what happened to the file, and the run
# goes on. Another program's change of the access list and attributes
# (secure) moves no write time, only the change time: it is never undone.
for change in append rotate rotate-held delete secure; do
  fresh "$d" app.log next.txt
  [ "$change" = append ] || big_log >"$d/app.log"
  program=$exe exe=$hold
  run "$d" --then "$change" app.log "$exe_windows" -d app.log next.txt
  exe=$program
  expect_status 1 "$change during the conversion"
  expect_bytes "$d/next.txt" "$unix" "$change: the next file converted"
  rm -f "$d/next.txt"
  case $change in
  append)
    [ "$err" = $'app.log: it was opened for writing in another program while being converted\r' ] ||
      fail "append: error '$err'"
    expect_bytes "$d/app.log" "${dos}three\r\n" "append: the old text and the new line"
    expect_names "$d" "app.log" "append: nothing left"
    ;;
  rotate | rotate-held)
    [ "$err" = $'app.log: it was replaced or removed while being converted\r' ] ||
      fail "$change: error '$err'"
    expect_bytes "$d/app.log" 'new\r\n' "rotate: the new file"
    cmp -s "$d/app.log.1" <(big_log) || fail "rotate: the old file changed"
    expect_names "$d" "app.log app.log.1" "rotate: nothing left"
    ;;
  delete)
    [ "$err" = $'app.log: it was replaced or removed while being converted\r' ] ||
      fail "delete: error '$err'"
    [ -z "$(ls -A "$d")" ] || fail "delete: $d holds '$(ls -A "$d")', expected nothing"
    ;;
  secure)
    [ "$err" = $'app.log: it changed while being converted\r' ] || fail "secure: error '$err'"
    cmp -s "$d/app.log" <(big_log) || fail "secure: the file changed"
    (cd "$d" && "$wine" attrib app.log) >"$work/.attrib"
    grep -Eq '^[A-Z ]*H[A-Z ]* .*app.log' "$work/.attrib" &&
      grep -Eq '^[A-Z ]*R[A-Z ]* .*app.log' "$work/.attrib" ||
      fail "secure: hidden and read-only undone: $(cat "$work/.attrib")"
    expect_names "$d" "app.log" "secure: nothing left"
    ;;
  esac
done

# A logger that retries its open every millisecond, then appends its line
# and closes the file, never loses the line: 50 runs, each ending with the
# line in the file, converted before it or refused with it.
d=$work/t20
lost=0
for ((round = 0; round < 50; round++)); do
  fresh "$d"
  (set +o pipefail; yes $'line\r' | head -n 20000) >"$d/app.log"
  program=$exe exe=$hold
  run "$d" --then append-retry app.log "$exe_windows" -d app.log
  exe=$program
  if ! cmp -s <(tail -c 7 "$d/app.log") <(printf 'three\r\n'); then
    lost=$((lost + 1))
    # What the run and the logger said, for the round that lost it.
    echo "logger retrying, round $round: status $status, stderr '$err'," \
      "the file ends '$(tail -c 16 "$d/app.log" | od -An -c | tr -s ' ')'" >&2
  fi
  expect_names "$d" "app.log" "logger retrying, round $round: nothing left"
done
((lost == 0)) || fail "logger retrying every millisecond: its line lost in $lost of 50 runs"

# Other programs at work on files in flight (tests/windows/storm.cpp): 400
# files, about 150 of them given a logger's line, a truncation, a save in
# place, the hidden or the read-only attribute, a removal or a rename away a
# few milliseconds after the run is seen holding them, each retried every
# millisecond while held. Nothing is undone (but for a removal or a rename
# away in the moment before the rename, doc/windows.md) and no text is lost;
# three seeds.
storm=$(dirname "$exe")/eolconv_storm.exe
# storm_seeds DIR WHAT COUNT [MODE]: the storm (in MODE) over COUNT files in
# DIR, seeds 1 to 3; each seed that finds a fault fails with WHAT.
storm_seeds() {
  local dir=$1 what=$2 count=$3 seed
  shift 3
  for seed in 1 2 3; do
    fresh "$dir"
    set +e
    (cd "$dir" && "$wine" "$storm" "$@" "$seed" "$count" "$exe_windows" -d '*.txt') \
      >"$work/.out" 2>/dev/null
    status=$?
    set -e
    [ "$status" = 0 ] || fail "$what, seed $seed: status $status: $(head -c 2000 "$work/.out")"
  done
}
storm_seeds "$work/t26" storm 400

# A logger of five lines, opening the file for each, started on every one
# of 100 files as soon as the run has made its second name: every line ends
# in the file, once and in order, and no name is left; three seeds.
storm_seeds "$work/t30" "logger per line" 100 --logger

# Two runs at once over 100 files while a third program marks each file
# hidden or read-only as soon as its size shows it converted: the second
# run never puts its own conversion over the first's marked one, so every
# mark stays; three seeds.
storm_seeds "$work/t29" "marks after two runs" 100 --marker

# A writer that gets in between the look at the name and the rename, where
# the look must let go first (no POSIX rename, as under wine): the rename,
# which wine's server makes, is held a second (strace on the server), a line
# is appended meanwhile, and the file comes back with the line under its
# name, the copy gone.
d=$work/t25
fresh "$d" app.log
# The server of this script's prefix, not another one that runs here: its
# working directory is named for the prefix's device and inode.
server_dir=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
server=
for candidate in $(pgrep -x "$(basename "${wine%64}server")64"; pgrep -x "$(basename "${wine%64}server")"); do
  case $(readlink "/proc/$candidate/cwd") in */"$server_dir") server=$candidate ;; esac
done
[ -n "$server" ] || fail "append before the rename: no wine server of this prefix"
# Every rename is held, not only the first: the server renames files of its
# own too (the registry, saved now and then), and holding only one of those
# let the line in before the file was read. The line goes in once the copy
# exists (the file read) and the server is in a rename: the run's, or one
# of its own that the run's waits behind.
strace -qq -o /dev/null -p "$server" -e trace=rename -e inject=rename:delay_enter=1000000 &
tracer=$!
until grep -q '^TracerPid:[[:space:]]*[1-9]' "/proc/$server/status"; do sleep 0.01; done
set +e
(cd "$d" && exec "$wine" "$exe" -d app.log >"$work/.out" 2>"$work/.err") &
pid=$!
set -e
# In rename(2), x86-64's call 82, once the copy exists (the file read).
until { compgen -G "$d/.app.log.*.eolconv-tmp" >/dev/null &&
        grep -qs '^82 ' "/proc/$server/syscall"; } || ! kill -0 "$pid" 2>/dev/null; do
  sleep 0.01
done
printf 'three\r\n' >>"$d/app.log"
# Then a logger that opens the file for each line, retrying every
# millisecond: while the old file goes back (every rename held a second),
# it finds nothing under the name but what it may write into and keep.
(cd "$d" && exec "$wine" "$hold" --log app.log four 30) &
logger=$!
set +e
wait "$pid"
status=$?
wait "$logger"
logger_status=$?
kill "$tracer"
wait "$tracer"
set -e
err=$(cat "$work/.err")
expect_status 1 "append before the rename"
[ "$err" = $'app.log: it was opened for writing in another program while being converted\r' ] ||
  fail "append before the rename: error '$err'"
[ "$logger_status" = 0 ] || fail "append before the rename: the logger never wrote (status $logger_status)"
expect_bytes "$d/app.log" "${dos}three\r\nfour\r\n" \
  "append before the rename: the old text and both lines"
expect_names "$d" "app.log" "append before the rename: nothing left"

# The pattern's directory is held while the run works in it: a Windows
# program cannot rename it away, and where a directory was put in its place
# anyway (wine lets a Unix program do that), a file reached through the new
# one is refused. The run makes dd/a.txt's copy, then waits on a held
# dd/b.txt; meanwhile dd is renamed, and a link to other takes its name.
d=$work/t18
sentinel=$work/.holding
sentinel_windows=$("$wine" winepath -w "$sentinel" 2>/dev/null | tr -d '\r')
for mover in windows unix; do
  fresh "$d" dd/a.txt dd/b.txt other/b.txt
  touch "$sentinel"
  set +e
  (cd "$d" && exec "$wine" "$hold" --until "$sentinel_windows" 'dd\b.txt' "$exe_windows" -d 'dd\*.txt' \
    >"$work/.out" 2>"$work/.err") &
  pid=$!
  # The run is in dd once a.txt's copy holds its text; it then waits on b.txt.
  copy_made() { for c in "$d"/dd/.a.txt.*.eolconv-tmp; do cmp -s "$c" <(printf "$unix") && return; done; return 1; }
  while ! copy_made && kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
  if [ "$mover" = windows ]; then
    (cd "$d" && "$wine" cmd /c move dd dd.old >/dev/null 2>&1)
  else
    # In one step (renameat2 with RENAME_EXCHANGE, x86-64's call 316): the
    # run, trying dd\b.txt again and again meanwhile, never finds no dd.
    ln -s other "$d/dd.new"
    perl -e 'syscall(316, -100, $ARGV[0], -100, $ARGV[1], 2) == 0 or die "exchange: $!\n"' \
      "$d/dd.new" "$d/dd"
    mv "$d/dd.new" "$d/dd.old"
  fi
  rm "$sentinel"
  wait "$pid"
  status=$?
  set -e
  err=$(cat "$work/.err")
  expect_bytes "$d/other/b.txt" "$dos" "$mover swap: other/b.txt, never listed, is left"
  expect_names "$d/other" "b.txt" "$mover swap: nothing left in other"
  if [ "$mover" = windows ]; then
    expect_status 0 "directory held"
    expect_names "$d" "dd other" "directory held: it kept its name"
    for f in a.txt b.txt; do expect_bytes "$d/dd/$f" "$unix" "directory held: dd/$f"; done
    expect_names "$d/dd" "a.txt b.txt" "directory held: nothing left"
  else
    # a.txt, still in flight, is refused too: its name no longer leads to
    # the file read. (Wine removes a copy by the path it was made under, so
    # a.txt's copy stays in dd.old; Windows removes it through its handle.)
    expect_status 1 "directory swapped"
    [ "$err" = $'dd\\a.txt: it was replaced or removed while being converted\r\ndd\\b.txt: it was replaced or removed while being converted\r' ] ||
      fail "directory swapped: error '$err'"
    expect_bytes "$d/dd.old/a.txt" "$dos" "directory swapped: a.txt, refused"
    expect_bytes "$d/dd.old/b.txt" "$dos" "directory swapped: b.txt, refused"
    rm -f "$d"/dd.old/.a.txt.*.eolconv-tmp
    expect_names "$d/dd.old" "a.txt b.txt" "directory swapped: nothing else left"
  fi
done

# A file you may not write is refused, as on Linux, though the directory
# is yours: run as another user, in a wine prefix of that user's own.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  d=$work/t10
  fresh "$d" theirs.txt mine.txt
  cp "$exe" "$d/.."/eolconv-as-nobody.exe
  chmod 755 "$work" "$d/../eolconv-as-nobody.exe"
  mkdir "$work/nobody-home"
  chown nobody "$d" "$d/mine.txt" "$work/nobody-home"
  set +e
  (cd "$d" && setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env HOME="$work/nobody-home" WINEPREFIX="$work/nobody-home/prefix" \
    "$wine" "$work/eolconv-as-nobody.exe" -d '*.txt' 2>"$work/.err")
  status=$?
  set -e
  err=$(grep -v '^wine: ' "$work/.err" | tr -d '\r' || true)
  expect_status 1 "another's file"
  [ "$err" = "theirs.txt: Access denied." ] || fail "another's file: error '$err'"
  expect_bytes "$d/theirs.txt" "$dos" "another's file: kept"
  [ "$(stat -c %U "$d/theirs.txt")" = root ] || fail "another's file: owner changed"
  expect_bytes "$d/mine.txt" "$unix" "another's file: mine.txt converted"
  expect_names "$d" "mine.txt theirs.txt" "another's file: nothing left"
  # A file named in a folder that may be entered and written but not listed
  # (0733) is found by its name, as on Linux, where before it was passed
  # over in silence; a pattern there finds nothing. Wine cannot make the
  # copy there (it lists a directory to look a new name up without case),
  # so here the line names the copy; Windows makes it and converts.
  mkdir "$d/wx"
  chmod 0733 "$d/wx"
  printf "$dos" >"$d/wx/a.txt"
  chown nobody "$d/wx/a.txt"
  set +e
  (cd "$d" && setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env HOME="$work/nobody-home" WINEPREFIX="$work/nobody-home/prefix" \
    "$wine" "$work/eolconv-as-nobody.exe" -d 'wx\a.txt' 'wx\*.txt' 2>"$work/.err")
  status=$?
  set -e
  err=$(grep -v '^wine: ' "$work/.err" | tr -d '\r' || true)
  expect_status 1 "named in an unlistable folder"
  case $err in
    'wx\.a.txt.'????????'.eolconv-tmp: Access denied.') ;;
    *) fail "named in an unlistable folder: error '$err'" ;;
  esac
  expect_bytes "$d/wx/a.txt" "$dos" "named in an unlistable folder: kept"
  expect_names "$d/wx" "a.txt" "named in an unlistable folder: nothing left"
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env HOME="$work/nobody-home" WINEPREFIX="$work/nobody-home/prefix" \
    "${wine%64}server" -k 2>/dev/null || true
else
  echo "skipped: another's file (needs root to run as another user)"
fi

# Runs at once over one directory, in both directions: every file is one
# whole conversion of its text, nothing else is left, and a run succeeds
# but where it found the other direction's conversion in a file's place,
# which is no result of its own form: that it says, and ends with status 1.
d=$work/t11
fresh "$d"
mkdir "$work/expected"
for n in $(seq 1 12); do
  lines=$((n % 3 == 0 ? 45000 : 40 * n))  # some of several read blocks
  awk -v n="$n" -v lines="$lines" \
    'BEGIN { for (i = 0; i < lines; ++i) printf "file %d, line %d\r\n", n, i }' >"$d/f$n.txt"
  tr -d '\r' <"$d/f$n.txt" >"$work/expected/f$n.txt.unix"
  awk 'BEGIN { ORS = "\n\r" } 1' <"$work/expected/f$n.txt.unix" >"$work/expected/f$n.txt.lfcr"
done
for round in 1 2 3; do
  pids=()
  for r in 1 2 3 4; do
    (cd "$d" && exec "$wine" "$exe" "$( ((r % 2)) && echo -u || echo -d)" '*.txt' \
      >"$work/.out$r" 2>"$work/.err$r") &
    pids+=($!)
  done
  for r in 1 2 3 4; do
    set +e
    wait "${pids[r - 1]}"
    status=$?
    set -e
    [ "$status" = "$([ -s "$work/.err$r" ] && echo 1 || echo 0)" ] ||
      fail "round $round, run $r: status $status: $(cat "$work/.err$r")"
    if grep -qv ': it was replaced or removed while being converted'$'\r''$' "$work/.err$r"; then
      fail "round $round, run $r said: $(cat "$work/.err$r")"
    fi
  done
  for n in $(seq 1 12); do
    cmp -s "$d/f$n.txt" "$work/expected/f$n.txt.unix" ||
      cmp -s "$d/f$n.txt" "$work/expected/f$n.txt.lfcr" ||
      fail "round $round: f$n.txt is not one whole conversion ($(stat -c %s "$d/f$n.txt") bytes)"
  done
  expect_names "$d" "$(seq -f 'f%g.txt' 1 12 | sort | tr '\n' ' ' | sed 's/ $//')" \
    "round $round: nothing left"
done

# A copy of a long name whose cut falls inside a character is cut before
# that character, so that it keeps its name on the way to UTF-16 and back
# and a later run finds it: a copy left by a killed run goes.
d=$work/t15
a230=$(printf 'a%.0s' $(seq 230))
fresh "$d" "$a230😀.txt" ".$a230.ABCDEFGH.eolconv-tmp"
run "$d" -d "$a230😀.txt"
expect_status 0 "long name cut at a character"
expect_bytes "$d/$a230😀.txt" "$unix" "long name cut at a character: converted"
expect_names "$d" "$a230😀.txt" "long name cut at a character: its abandoned copy removed"

# The device form of a drive path names the same file as the \\?\ form.
d=$work/t16
fresh "$d" a.txt b.txt
d_windows=$("$wine" winepath -w "$d" 2>/dev/null | tr -d '\r')
run "$work" -d "\\\\.\\$d_windows\\a.txt" "\\\\.\\$d_windows\\b*"
expect_status 0 "device path"
expect_bytes "$d/a.txt" "$unix" "device path: a.txt by name"
expect_bytes "$d/b.txt" "$unix" "device path: b.txt by pattern"

# Many files, killed in the middle: the run has files in place, copies
# flushed or being written, and waits on the last file, which another
# program holds. Every file holds its whole old or new text, and the next
# run converts the rest and leaves nothing else.
d=$work/t21
fresh "$d"
for n in $(seq -w 0 299); do printf "$dos" >"$d/f$n.txt"; done
touch "$sentinel"
set +e
(cd "$d" && exec "$wine" "$hold" --until "$sentinel_windows" f299.txt "$exe_windows" -d '*.txt' \
  >"$work/.out" 2>"$work/.err") &
pid=$!
set -e
while ! cmp -s "$d/f000.txt" <(printf "$unix") && kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
# The program itself, not the helper: wine shows its Windows command line.
signal_run KILL || fail "kill in the middle: no run to kill"
rm "$sentinel"
wait "$pid" || true
expect_stopped_in_the_middle "$d" "kill in the middle"
run "$d" -d '*.txt'
expect_status 0 "after the kill"
for f in "$d"/f*.txt; do expect_bytes "$f" "$unix" "after the kill: $(basename "$f")"; done
expect_names "$d" "$(seq -f 'f%03g.txt' 0 299 | tr '\n' ' ' | sed 's/ $//')" \
  "after the kill: nothing left"

# A file removed, renamed away or replaced by a directory after the listing
# ends nothing but itself, by Linux's rule: the run waits on f010, which a
# helper holds, once f009's copy exists; f300 changes meanwhile.
d=$work/t24
for change in delete rename directory; do
  fresh "$d"
  for n in $(seq -w 0 399); do printf "$dos" >"$d/f$n.txt"; done
  touch "$sentinel"
  set +e
  (cd "$d" && exec "$wine" "$hold" --until "$sentinel_windows" f010.txt "$exe_windows" -d '*.txt' \
    >"$work/.out" 2>"$work/.err") &
  pid=$!
  set -e
  # f009 is prepared before f010, so its copy exists, or it is in place.
  until compgen -G "$d/.f009.txt.*.eolconv-tmp" >/dev/null || cmp -s "$d/f009.txt" <(printf "$unix") ||
    ! kill -0 "$pid" 2>/dev/null; do
    sleep 0.01
  done
  case $change in
    delete) rm "$d/f300.txt" ;;
    rename) mv "$d/f300.txt" "$d/moved" ;;
    directory) rm "$d/f300.txt" && mkdir "$d/f300.txt" ;;
  esac
  rm "$sentinel"
  set +e
  wait "$pid"
  status=$?
  set -e
  err=$(cat "$work/.err")
  for n in $(seq -w 0 399); do
    [ "$n" = 300 ] || expect_bytes "$d/f$n.txt" "$unix" "f300 $change after the listing: f$n.txt"
  done
  if [ "$change" = directory ]; then
    expect_status 0 "f300 made a directory after the listing"
  else
    expect_status 1 "f300 ${change}d after the listing"
    case $err in "f300.txt: "*) ;; *) fail "f300 ${change}d after the listing: error '$err'" ;; esac
    [ "$(printf '%s\n' "$err" | wc -l)" = 1 ] || fail "f300 ${change}d: one line, got '$err'"
  fi
done

# Ctrl+C among many files: wine turns SIGINT into the console's Ctrl+C.
# Every flush is held 5 s (strace), so the first copy is certain to exist
# when the signal comes; the run removes every copy it holds, and every
# file keeps its whole old or new text.
d=$work/t23
fresh "$d"
for n in $(seq -w 0 99); do printf "$dos" >"$d/f$n.txt"; done
set +e
(cd "$d" && exec strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:delay_enter=5000000 \
  "$wine" "$exe_windows" -d '*.txt' >"$work/.out" 2>"$work/.err") &
pid=$!
set -e
until compgen -G "$d/.*.eolconv-tmp" >/dev/null || ! kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
compgen -G "$d/.*.eolconv-tmp" >/dev/null || fail "Ctrl+C: no copy was made"
signal_run INT || fail "Ctrl+C: no run to interrupt"
wait "$pid" || true
expect_stopped_in_the_middle "$d" "Ctrl+C"
expect_names "$d" "$(seq -f 'f%02g.txt' 0 99 | tr '\n' ' ' | sed 's/ $//')" \
  "Ctrl+C: no copy left"

# A file that fails among many ends the run there, as if files were taken
# one at a time: the files before it are in place, it and every file after
# it keep their text, and no copy is left.
if [ "$(id -u)" = 0 ]; then
  d=$work/t22
  mkdir -p "$d"
  mount -t tmpfs -o size=256k tmpfs "$d"
  for f in a b c d; do printf "$unix" >"$d/$f.txt"; done
  awk 'BEGIN { for (i = 0; i < 75000; ++i) printf "x\n" }' >"$d/full.txt"
  cp "$d/full.txt" "$work/full.txt.old"
  run "$d" -u a.txt b.txt full.txt c.txt d.txt
  expect_status 1 "a failure among many"
  [[ "$err" == full.txt:\ * ]] && [ "$(printf '%s\n' "$err" | wc -l)" = 1 ] ||
    fail "a failure among many: error '$err'"
  for f in a b; do expect_bytes "$d/$f.txt" "$lfcr" "a failure among many: $f.txt, before"; done
  cmp -s "$d/full.txt" "$work/full.txt.old" || fail "a failure among many: full.txt changed"
  for f in c d; do expect_bytes "$d/$f.txt" "$unix" "a failure among many: $f.txt, after"; done
  expect_names "$d" "a.txt b.txt c.txt d.txt full.txt" "a failure among many: nothing left"
  umount "$d"
else
  echo "skipped: a failure among many (needs root to mount a small file system)"
fi

# A full disk changes nothing, and one line names the file. (Windows says
# "There is not enough space on the disk."; wine's WriteFile reports a short
# write as success, and its C library then fails the write with EINVAL and
# no system error, so the text is not checked here.)
if [ "$(id -u)" = 0 ]; then
  d=$work/t17
  mkdir -p "$d"
  mount -t tmpfs -o size=256k tmpfs "$d"
  awk 'BEGIN { for (i = 0; i < 75000; ++i) printf "x\n" }' >"$d/full.txt"
  cp "$d/full.txt" "$work/full.txt.old"
  run "$d" -u full.txt
  expect_status 1 "full disk"
  [[ "$err" == full.txt:\ * ]] && [ "$(printf '%s\n' "$err" | wc -l)" = 1 ] ||
    fail "full disk: error '$err'"
  cmp -s "$d/full.txt" "$work/full.txt.old" || fail "full disk: full.txt changed"
  expect_names "$d" "full.txt" "full disk: nothing left"
  umount "$d"
else
  echo "skipped: full disk (needs root to mount a small file system)"
fi

# A volume without hard links (exFAT through FUSE, as drive F:): the second
# name of the file read cannot be made there, for a reason of the volume,
# and the run takes the path without one, as on a volume that says so.
if [ "$(id -u)" = 0 ] && [ -w /dev/fuse ] && [ -x /usr/sbin/mkfs.exfat ] &&
  [ -x /usr/sbin/mount.exfat-fuse ]; then
  d=$work/t28
  mkdir -p "$d"
  truncate -s 16M "$work/exfat.img"
  mkfs.exfat "$work/exfat.img" >/dev/null
  exfat_device=$(losetup -f --show "$work/exfat.img")
  mount.exfat-fuse "$exfat_device" "$d" >/dev/null 2>&1
  mkdir "$d/d"
  for f in f1 f2 f3; do printf "$dos" >"$d/d/$f.txt"; done
  ln -sfn "$d" "$WINEPREFIX/dosdevices/f:"
  run "$work" -d 'F:\d\*.txt'
  expect_status 0 "a volume without hard links"
  for f in f1 f2 f3; do expect_bytes "$d/d/$f.txt" "$unix" "a volume without hard links: $f.txt"; done
  expect_names "$d/d" "f1.txt f2.txt f3.txt" "a volume without hard links: nothing left"
  rm "$WINEPREFIX/dosdevices/f:"
  umount "$d"
  losetup -d "$exfat_device"
  exfat_device=
else
  echo "skipped: a volume without hard links (needs root, /dev/fuse, exfatprogs and exfat-fuse)"
fi

# An error line reaches a console as UTF-16 text, which it shows in its
# own code page; raw UTF-8 bytes would be read in that code page (é as Ã©).
# Wine's console is a terminal here, made by script(1). (Wine's console
# shows a character outside the BMP as two U+FFFD, so none is used.)
d=$work/t19
fresh "$d" 'é€.txt'
chmod a-w "$d/é€.txt"
set +e
(cd "$d" && script -qec "'$wine' '$exe' -d '*.txt'" /dev/null </dev/null >"$work/.console")
status=$?
set -e
expect_status 1 "console"
grep -q 'é€.txt: Access denied.' "$work/.console" ||
  fail "console: the line reads $(od -An -c "$work/.console" | tr -s ' ' | head -3)"

if ((failures)); then
  echo "$failures Windows end-to-end check(s) failed" >&2
  exit 1
fi
echo "Windows end-to-end tests passed"
