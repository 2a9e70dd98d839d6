#!/usr/bin/env bash
# Fails when the product's includes go round in a circle, between folders or between
# files. A file and its header (x.cpp, x.h) count as one unit, so two sources that
# include each other's header are a circle even though no header includes itself.
# Tests, benchmarks and fuzz targets only consume, so they are left out.
#
#   scripts/check-includes.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

areas=(abi core plugin host grabber support platform runtime apps examples)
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
check files < <(awk '{ sub(/\.[^.\/]*$/, "", $1); sub(/\.[^.\/]*$/, "", $2); print }' "$edges")
check folders < <(awk '{ sub(/\/[^\/]*$/, "", $1); sub(/\/[^\/]*$/, "", $2); print }' "$edges")
[ "$status" = 0 ] && echo "no include circle ($(wc -l < "$edges") includes between project files)"
exit "$status"
