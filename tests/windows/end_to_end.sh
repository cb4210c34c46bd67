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
cleanup() {
  chmod -R u+w "$work" 2>/dev/null || true
  rm -rf "$work"
  if [ -n "$own_prefix" ]; then
    "${wine%64}server" -k 2>/dev/null || true
    rm -rf "$own_prefix"
  fi
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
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
  now=$(ls -A "$1" | sort | tr '\n' ' ')
  [ "$now" = "$2 " ] || fail "$3: $1 holds '$now', expected '$2 '"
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

if ((failures)); then
  echo "$failures Windows end-to-end check(s) failed" >&2
  exit 1
fi
echo "Windows end-to-end tests passed"
