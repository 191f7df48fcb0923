#!/usr/bin/env bash
# The wiring rules the compiler does not see:
#  - every object a module asks for (d.Need<T>, d.Optional<T>) is shared by
#    some module (d.Share<T>), so that a misspelt or vanished type is caught
#    here and not as a start-up refusal or a silent "off";
#  - the handlers, logic objects and gRPC providers keep their collaborators
#    in their private Deps record: a public std::shared_ptr data member of a
#    class in those headers fails, unless scripts/wiring_allow.txt lists it
#    with its reason (the list only shrinks).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

fail=0
modules=internal/app/module
# The wiring: the modules and the injector that hands them the clients.
mapfile -t wiring < <(ls "$modules"/*.cpp internal/app/injector.cpp | grep -v '_test\.cpp$')

# ---- what modules ask for is shared by one ----
# A Share names its type, so that the type is visible here (module.h makes
# the compiler refuse a Share without one).
untyped=$(grep -nE '\bShare\(' "${wiring[@]}" || true)
if [[ -n "$untyped" ]]; then
  echo "wiring check: a Share must name its type (d.Share<T>(obj)):"
  echo "$untyped" | sed 's/^/    /'
  fail=1
fi
types_of() {  # the T of every `<call><T>(` in the wiring
  grep -ohE "\\b$1<[^()]+>\\(" "${wiring[@]}" | sed -E "s/^$1<(.*)>\\($/\\1/; s/[[:space:]]+//g" | sort -u
}
# Allowed entries: "want:<type>" (asked for, shared by none) and
# "<header>:<class>" or "<header>:<class>::<member>" (public members).
mapfile -t allow < <(grep -vE '^[[:space:]]*(#|$)' scripts/wiring_allow.txt | awk '{print $1}')
declare -A allowed=() seen=()
for a in "${allow[@]}"; do allowed[$a]=1; done
mapfile -t shared < <(types_of Share)
mapfile -t wanted < <({ types_of Need; types_of Optional; types_of Find; } | sort -u)
declare -A is_shared=()
for t in "${shared[@]}"; do is_shared[$t]=1; done
for t in "${wanted[@]}"; do
  [[ -z "$t" || -n "${is_shared[$t]:-}" ]] && continue
  if [[ -n "${allowed[want:$t]:-}" ]]; then seen[want:$t]=1; continue; fi
  echo "wiring check: a module asks for $t, which no module shares:"
  grep -nE "\\b(Need|Optional|Find)<[[:space:]]*$t[[:space:]]*>\\(" "${wiring[@]}" | sed 's/^/    /'
  fail=1
done

# ---- no public shared_ptr members outside Deps ----
mapfile -t headers < <(find internal/app/bll internal/app/api internal/app/grpc/provider -name '*.h' | sort |
  grep -Ev '_test_support\.h$|_for_test\.h$')
# Prints "file:line class::member" for each public std::shared_ptr data
# member of a class or struct, the Deps records excepted. Comments and
# string literals are blanked first; scopes are followed by their braces.
hits=$(awk '
  function flush_stmt(   s, n) {
    s = stmt; stmt = ""
    if (depth < 1 || kind[depth] != "class" || access[depth] != "public" || cname[depth] == "Deps") return
    gsub(/^[[:space:]]+|[[:space:]]+$/, "", s)
    sub(/[[:space:]]*=.*$/, "", s)
    if (s ~ /^(static|using|typedef|friend|return)[[:space:]]/ || s ~ /\(/) return
    sub(/^(mutable|const|inline)[[:space:]]+/, "", s)
    if (s ~ /^(::)?std::shared_ptr<.*>[[:space:]]*[A-Za-z_][A-Za-z0-9_]*$/) {
      n = s; sub(/^.*[^A-Za-z0-9_]/, "", n)
      printf "%s:%d %s::%s\n", FILENAME, stmtline, cname[depth], n
    }
  }
  FNR == 1 { depth = 0; stmt = ""; incomment = 0 }
  {
    line = $0
    if (incomment) { if (sub(/^.*\*\//, "", line)) incomment = 0; else next }
    gsub(/\/\*.*\*\//, "", line)
    if (sub(/\/\*.*$/, "", line)) incomment = 1
    gsub(/"([^"\\]|\\.)*"/, "\"\"", line)
    sub(/\/\/.*$/, "", line)
    if (line ~ /^[[:space:]]*#/) next
    while (length(line) > 0) {
      if (match(line, /^[[:space:]]*(public|private|protected)[[:space:]]*:[^:]/) || match(line, /^[[:space:]]*(public|private|protected)[[:space:]]*:$/)) {
        if (depth >= 1 && kind[depth] == "class") {
          a = substr(line, RSTART, RLENGTH); gsub(/[[:space:]:]/, "", a); sub(/:.*/, "", a)
          gsub(/[^a-z]/, "", a); access[depth] = a
        }
        line = substr(line, RLENGTH + 1); stmt = ""; continue
      }
      c = substr(line, 1, 1); line = substr(line, 2)
      if (c == "{") {
        head = stmt
        if (depth >= 1 && kind[depth] == "class") flush_stmt()
        stmt = ""
        depth++
        if (head ~ /(^|[^A-Za-z0-9_])(class|struct)[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[^;()]*$/ && head !~ /enum[[:space:]]+(class|struct)/) {
          kind[depth] = "class"
          n = head; sub(/^.*(class|struct)[[:space:]]+/, "", n); sub(/[^A-Za-z0-9_].*$/, "", n)
          cname[depth] = n
          access[depth] = (head ~ /(^|[^A-Za-z0-9_])struct[[:space:]]/) ? "public" : "private"
        } else kind[depth] = "other"
      } else if (c == "}") {
        if (depth > 0) depth--
        stmt = ""
        # a member with a brace initializer ends at the ";" after "}"
      } else if (c == ";") {
        flush_stmt()
      } else {
        if (stmt ~ /^[[:space:]]*$/ && c !~ /[[:space:]]/) stmtline = FNR
        stmt = stmt c
      }
    }
    stmt = stmt " "
  }
' "${headers[@]}")
while IFS= read -r hit; do
  [[ -z "$hit" ]] && continue
  file=${hit%%:*}
  member=${hit#* }
  key="$file:$member"
  whole="$file:${member%%::*}"
  if [[ -n "${allowed[$key]:-}" ]]; then seen[$key]=1; continue; fi
  if [[ -n "${allowed[$whole]:-}" ]]; then seen[$whole]=1; continue; fi
  echo "wiring check: ${hit%% *}: $member is a public shared_ptr member (put it in the class's Deps record given to New)"
  fail=1
done <<< "$hits"
for a in "${allow[@]}"; do
  [[ -n "${seen[$a]:-}" ]] || echo "wiring check: $a no longer needs its exception: remove it from scripts/wiring_allow.txt"
done
exit $fail
