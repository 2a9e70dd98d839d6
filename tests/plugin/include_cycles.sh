#!/usr/bin/env bash
# Fails when the plug-in's includes go in a circle, between its folders or between
# its files. A header and its source count as one file, so a source that includes a
# header whose own source includes the first one's header is a circle too.
set -euo pipefail
cd "$1"
folders=(abi core host support grabber plugin)

# "from to" for every include that names a file of these folders.
all=$(grep -rHo --include='*.h' --include='*.cpp' -E '^\s*#\s*include\s*["<][^">]+' "${folders[@]}" |
  sed -E 's/:\s*#\s*include\s*["<]/ /' |
  while read -r from to; do
    for path in "$to" "abi/$to" "$(dirname "$from")/$to"; do
      if [ -f "$path" ]; then echo "$from $path"; break; fi
    done
  done)

status=0
check() {
  local graph
  graph=$(sed -E "$2" <<<"$all" | awk '$1 != $2' | sort -u)
  if ! out=$(tsort <<<"$graph" 2>&1 >/dev/null); then
    echo "include circle between $1:"
    sed 's/^tsort: //' <<<"$out"
    status=1
  fi
}
check folders 's#([^/ ]+)/[^ ]+#\1#g'
check files 's#\.(h|cpp)( |$)#\2#g'
[ $status = 0 ] && echo "no include circle in ${folders[*]}"
exit $status
