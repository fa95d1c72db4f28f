#!/usr/bin/env bash
# Builds the packages of the source tree's last commit twice, each from a clone of its
# own in a folder of its own (a different path, different file times), and fails
# unless every package of the one build is byte for byte that of the other. The
# programs, the simulator and the tools (this machine's pair, without the tests); the
# cross builds are made by the same rules.
#
# usage: check_reproducible.sh [WORK]   (WORK: build/reproducible by default)
#   exit status 0 when the two builds give the same packages
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work=${1:-$source_dir/build/reproducible}
jobs=${MEASURE_JOBS:-$(nproc)}
rm -rf "$work"
mkdir -p "$work"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

commit=$(git -C "$source_dir" rev-parse HEAD) || { echo "check_reproducible.sh: not a git tree" >&2; exit 2; }
echo "commit $(git -C "$source_dir" log -1 --format='%h, %cd' --date=iso-strict)"
for build in first second/deeper; do
  tree=$work/$build/measure
  mkdir -p "$(dirname "$tree")"
  git clone --quiet --no-hardlinks "$source_dir" "$tree" && git -C "$tree" checkout --quiet "$commit" ||
    { fail "$build: git clone"; continue; }
  # The second clone's files a day younger, as another checkout would make them.
  [ "$build" = first ] || find "$tree" -path "$tree/.git" -prune -o -exec touch -h -d '+1 day' {} +
  (unset SOURCE_DATE_EPOCH
   cmake -S "$tree" -B "$tree/build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >"$work/${build%%/*}.log" 2>&1 &&
   cmake --build "$tree/build" -j "$jobs" >>"$work/${build%%/*}.log" 2>&1 &&
   cpack --config "$tree/build/CPackConfig.cmake" -B "$tree/build/package" >>"$work/${build%%/*}.log" 2>&1) ||
    { tail -n 30 "$work/${build%%/*}.log" >&2; fail "$build: build or cpack"; }
done

first=$work/first/measure/build/package
second=$work/second/deeper/measure/build/package
count=0
for deb in "$first"/*.deb; do
  name=$(basename "$deb")
  count=$((count + 1))
  if [ ! -f "$second/$name" ]; then
    fail "$name: made by the first build only"
  elif cmp -s "$deb" "$second/$name"; then
    echo "ok: $name: $(sha256sum <"$deb" | cut -c1-64) in both builds"
  else
    fail "$name differs between the builds"
    # What differs, for whoever mends it.
    for b in first second; do
      mkdir -p "$work/diff-$b"
      dpkg-deb -R "$( [ $b = first ] && echo "$deb" || echo "$second/$name")" "$work/diff-$b/$name"
      dpkg-deb -c "$( [ $b = first ] && echo "$deb" || echo "$second/$name")" >"$work/diff-$b/$name.list"
    done
    diff "$work/diff-first/$name.list" "$work/diff-second/$name.list" | head -n 10 >&2
    diff -r "$work/diff-first/$name" "$work/diff-second/$name" | head -n 10 >&2
  fi
done
[ "$count" -ge 2 ] || fail "only $count packages made"
if [ "$failures" -ne 0 ]; then
  echo "check_reproducible.sh: $failures differences" >&2
  exit 1
fi
echo "check_reproducible.sh: $count packages, the same bytes from both builds"
