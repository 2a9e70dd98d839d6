#!/usr/bin/env bash
# Fails when an include of the product breaks the layout of docs/architecture.md:
#  - a folder includes a project header from a folder its rule below does not allow;
#  - anything but tests, benchmarks, fuzzers and the testing libraries includes a
#    testing header (platform/testing.h, capvox/host_testing.h);
#  - includes go round in a circle, between folders or between files. A file and its
#    header (x.cpp, x.h) count as one unit, so two sources that include each other's
#    header are a circle even though no header includes itself.
# Tests, benchmarks and fuzz targets may include everything but are not part of the
# circle check, since they only consume.
#
#   scripts/check-includes.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# What each folder's files may include besides the standard library, system headers
# and their own folder's files: folders (the files directly in them) and single files.
# A folder not listed follows the nearest listed one above it; "*" allows anything.
declare -A allow=(
  [abi/capvox]=""
  [core]="abi/capvox platform/include/platform"
  [host]="abi/capvox core"
  [support]="abi/capvox core host platform/include/platform"
  [grabber]="abi/capvox core host support platform/include/platform"
  [plugin]="abi/capvox core host grabber platform/include/platform"
  [platform/include/platform]=""
  # The core: no capture and no movie code.
  [platform/src]="platform/include/platform"
  [platform/src/movie]="platform/src platform/include/platform"
  [platform/src/capture]="platform/src platform/src/movie platform/src/encode platform/src/capture/devices
                          platform/src/capture/format platform/include/platform"
  # Encoders: frames in, compressed samples out; nothing of the grabber or the movie.
  [platform/src/encode]="platform/src/private.h platform/src/trace.h platform/include/platform"
  # Back-ends: the device interface (devices/backend.h), the frame formats, the movie
  # reader for clips, and of the core what reading a device needs; nothing of the
  # grabber's own state.
  [platform/src/capture/devices]="platform/src/private.h platform/src/trace.h platform/src/bigendian.h platform/src/fd.h
                                  platform/src/capture/format platform/src/movie/reader.h platform/include/platform"
  # The frame formats: pixels and JPEG bytes alone, below the devices and the grabber.
  [platform/src/capture/format]="platform/src/private.h platform/src/bigendian.h platform/include/platform"
  [platform/src/testing]="platform/src platform/src/capture/devices platform/src/movie platform/include/platform"
  [platform/frameworks]="platform/src/private.h platform/src/qd_exports.h platform/include/platform"
  [runtime/include/capvox]="abi/capvox"
  [runtime/src]="runtime/include/capvox abi/capvox platform/include/platform"
  [runtime/testing]="runtime/src runtime/include/capvox abi/capvox platform/include/platform"
  # Host programs (one a folder below apps/ besides the tool): the runtime's and the
  # platform's public headers and the programs' shared code, never platform/src.
  [apps]="apps runtime/include/capvox abi/capvox platform/include/platform"
  [examples]="runtime/include/capvox abi/capvox platform/include/platform"
  [tests]="*" [bench]="*" [fuzz]="*"
)
# Each list on one line, as messages quote it.
for k in "${!allow[@]}"; do
  allow[$k]=$(tr -s '[:space:]' ' ' <<< "${allow[$k]}" | sed 's/ $//')
done
# Headers for tests alone, and the folders that may include them.
testing_headers=(platform/include/platform/testing.h runtime/include/capvox/host_testing.h)
testing_users=(tests bench fuzz platform/src/testing runtime/testing)

areas=(abi core plugin host grabber support platform runtime apps examples tests bench fuzz)
# Where an include is looked for, after the including file's own folder.
roots=(. platform/src platform/include runtime/include abi)

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
existing=()
for a in "${areas[@]}"; do [ -d "$a" ] && existing+=("$a"); done
while IFS= read -r file; do
  dir=$(dirname "$file")
  sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]\([^>"]*\)[>"].*/\1/p' "$file" |
    while IFS= read -r inc; do
      for base in "$dir" "${roots[@]}"; do
        if [ -f "$base/$inc" ]; then
          printf '%s %s\n' "$file" "$(realpath --relative-to=. "$base/$inc")"
          break
        fi
      done
    done
done < <(if git rev-parse --git-dir >/dev/null 2>&1; then
           git ls-files --cached --others --exclude-standard -- "${existing[@]}"
         else
           find "${existing[@]}" -type f
         fi | grep -E '\.(c|cc|cpp|h|hpp)$') \
  > "$edges"

status=0

# The rule of a file's folder: its own entry, or the nearest listed folder above it.
rule_of() {
  local d=$1
  while [ -z "${allow[$d]+set}" ]; do
    [ "$d" = . ] || [ "$d" = "${d%/*}" ] && { d=; break; }
    d=${d%/*}
  done
  printf '%s' "$d"
}
declare -A verdicts=()
while read -r from to; do
  fdir=$(dirname "$from") tdir=$(dirname "$to")
  for h in "${testing_headers[@]}"; do
    if [ "$to" = "$h" ]; then
      ok=
      for u in "${testing_users[@]}"; do
        case "$fdir/" in "$u"/*) ok=1 ;; esac
      done
      [ -n "$ok" ] || verdicts["$from -> $to: a testing header outside tests"]=1
    fi
  done
  rule=$(rule_of "$fdir")
  if [ -z "$rule" ]; then
    [ "$fdir" = "$tdir" ] || verdicts["$from -> $to: $fdir has no include rule"]=1
    continue
  fi
  list=${allow[$rule]}
  [ "$list" = "*" ] && continue
  [ "$tdir" = "$fdir" ] && continue
  ok=
  for a in $list; do
    if [ "$a" = "$to" ] || [ "$a" = "$tdir" ]; then ok=1; break; fi
  done
  [ -n "$ok" ] || verdicts["$from -> $to: $rule may include only ${list:-its own files}"]=1
done < "$edges"
if ((${#verdicts[@]})); then
  echo "includes the layout forbids:"
  printf '    %s\n' "${!verdicts[@]}" | sort
  status=1
fi

# tsort prints the members of every loop it finds on stderr.
check() {
  local what=$1 out
  out=$(awk '$1 != $2' | tsort 2>&1 >/dev/null || true)
  if [ -n "$out" ]; then
    echo "include circle between $what:"
    sed -e 's/^tsort: .*input contains a loop:$/ a loop:/' -e 's/^tsort: /    /' <<< "$out"
    status=1
  fi
}
product=$(grep -vE '^(tests|bench|fuzz)/' "$edges" || true)
check files < <(awk '{ sub(/\.[^.\/]*$/, "", $1); sub(/\.[^.\/]*$/, "", $2); print }' <<< "$product")
check folders < <(awk '{ sub(/\/[^\/]*$/, "", $1); sub(/\/[^\/]*$/, "", $2); print }' <<< "$product")
[ "$status" = 0 ] && echo "includes follow the layout, no circle ($(wc -l < "$edges") includes between project files)"
exit "$status"
