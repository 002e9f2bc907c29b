#!/bin/sh
# Fails when a folder of src/ includes a higher layer, or Qt below the desktop
# folders, and lists each offending line. Same-layer includes are allowed (the
# exchange ladder builds on the martingale controller, the trader on the hybrid;
# the main window in shell uses the operator's views and dialogs).
# Usage: layering.sh <src folder>
set -eu
src=${1:?usage: layering.sh <src folder>}
layers="foundation:0 venues:1 rules:2 pure_ai:3 martingale:3 exchange:3 hybrid:3 operator:4 shell:5"
desktop=4
cd "$src"

out=$(find . -mindepth 2 -type f \( -name '*.h' -o -name '*.cpp' \) -exec awk -v layers="$layers" -v desktop="$desktop" '
BEGIN {
  n = split(layers, kv, " ")
  for (i = 1; i <= n; i++) { split(kv[i], p, ":"); layer[p[1]] = p[2] + 0 }
}
FNR == 1 {
  file = substr(FILENAME, 3)
  folder = file; sub(/\/.*/, "", folder)
}
/^[ \t]*#[ \t]*include[ \t]*[<"]/ {
  if (!(folder in layer)) next
  target = $0
  sub(/^[ \t]*#[ \t]*include[ \t]*[<"]/, "", target)
  if (target ~ /^[a-z_]+\//) {
    to = target; sub(/\/.*/, "", to)
    if ((to in layer) && layer[to] > layer[folder])
      print "src/" file ":" FNR ": " $0 "   (" folder " must not include " to ")"
  } else if (target ~ /^Q/ && layer[folder] < desktop) {
    print "src/" file ":" FNR ": " $0 "   (Qt only in shell/ and operator/)"
  }
}' {} + | sort)

# A new folder needs its place in the order before it can be checked.
for dir in */; do
  [ -d "$dir" ] || continue
  case " $layers " in
    *" ${dir%/}:"*) ;;
    *) out="${out:+$out
}src/$dir: folder has no layer (add it to tests/layering.sh)" ;;
  esac
done

if [ -n "$out" ]; then
  printf '%s\n' "$out"
  exit 1
fi
