#!/usr/bin/env bash
# Fails when a shared library exports a symbol that its headers do not declare for
# export. A name counts as declared when it stands inside a
# "#pragma GCC visibility push(default)" block of one of the headers (the public
# headers, a testing seam), on a line marked *_WHITEBOX (an internal routine that
# white-box tests call), or is pasted there by a macro from a name of the headers.
# The standard library's template instantiations, which the compiler emits wherever
# they are used, and the linker's own symbols are left out.
#
#   scripts/check-exports.sh LIBRARY HEADER...
set -euo pipefail
lib=$1
shift

words=$(mktemp) all=$(mktemp)
trap 'rm -f "$words" "$all"' EXIT
exported=$(awk '/^#pragma GCC visibility push\(default\)/ { on = 1 } /^#pragma GCC visibility pop/ { on = 0 }
                on || /_WHITEBOX/' "$@" | sed 's://.*::')
grep -oE '[A-Za-z_][A-Za-z0-9_]*' <<< "$exported" | sort -u > "$words"
cat "$@" | grep -oE '[A-Za-z_][A-Za-z0-9_]*' | sort -u > "$all"
# Names made by pasting in a macro (CapvoxQD_##name): the prefix declared for export,
# the rest a name of the headers (the macro's list).
prefixes=$(grep -oE '[A-Za-z_][A-Za-z0-9_]*##' <<< "$exported" | sed 's/##$//' | sort -u || true)

declared() { grep -qxF "$1" "$words"; }
pasted() {
  local p
  for p in $prefixes; do
    [[ $1 == "$p"?* ]] && grep -qxF "${1#"$p"}" "$all" && return 0
  done
  return 1
}

bad=()
count=0
while IFS= read -r sym; do
  count=$((count + 1))
  case "$sym" in __bss_start | _edata | _end | _init | _fini) continue ;; esac
  # AddressSanitizer's indicator for an exported variable stands for the variable.
  name=${sym#__odr_asan.}
  for p in "typeinfo name for " "typeinfo for " "vtable for " "VTT for " "guard variable for " \
           "construction vtable for "; do
    name=${name#"$p"}
  done
  # A function template's instantiation starts with its result type.
  name=$(sed -E 's/^(void|bool|int|unsigned|long|char|auto) //' <<< "$name")
  # Any other result type ("Foo::Bar& std::deque<...>::emplace_back<...>(...)"): the
  # name is what follows the last space outside template brackets before the parameters.
  name=$(awk '{
    depth = 0; cut = 0
    for (i = 1; i <= length($0); ++i) {
      c = substr($0, i, 1)
      if (c == "<") depth++
      else if (c == ">") depth--
      else if (c == "(" && depth == 0) break
      else if (c == " " && depth == 0) cut = i
    }
    print cut ? substr($0, cut + 1) : $0
  }' <<< "$name")
  case "$name" in std::* | __gnu_cxx::* | __cxxabiv1::* | "("* | "void ("*) continue ;; esac
  pasted "$name" && continue
  # The entity: before its parameters, without template arguments and ABI tags.
  entity=$(sed -E 's/\[abi:[a-z0-9]+\]//g; s/\(.*//' <<< "$name")
  while [[ $entity == *"<"* ]]; do
    stripped=$(sed -E 's/<[^<>]*>//g' <<< "$entity")
    [ "$stripped" = "$entity" ] && break
    entity=$stripped
  done
  last=${entity##*::}
  last=${last#\~}
  case "$last" in operator*) last=operator ;; esac
  # A member goes with its class (upper camel case, as the project names classes):
  # C++ declares every member in the class, so a class declared for export declares
  # its members.
  owner=
  if [[ $entity == *::* ]]; then
    owner=${entity%::*}
    owner=${owner##*::}
  fi
  if [[ $owner == [A-Z]* ]]; then
    declared "$owner" || bad+=("$sym")
  else
    declared "$last" || bad+=("$sym")
  fi
done < <(nm -D --defined-only "$lib" | awk '{ print $NF }' | sed 's/@.*//' | c++filt)

if ((${#bad[@]})); then
  echo "$(basename "$lib") exports what no header declares for export:"
  printf '    %s\n' "${bad[@]}"
  exit 1
fi
echo "$(basename "$lib"): each of its $count exports is declared by its headers"
