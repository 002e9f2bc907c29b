#!/bin/sh
# Checks the layering script itself on a small tree: every planted bad include
# is named with its line, allowed ones are not, and a clean tree passes.
# Usage: layering_guard.sh <layering.sh>
set -eu
script=${1:?usage: layering_guard.sh <layering.sh>}
tree=$(mktemp -d)
trap 'rm -rf "$tree" "$tree.out"' EXIT
mkdir -p "$tree/foundation" "$tree/venues" "$tree/rules" "$tree/hybrid" "$tree/pure_ai" "$tree/shell"
printf '#pragma once\n#include <string>\n#include "foundation/json.h"\n' > "$tree/foundation/json.h"
printf '#include "foundation/json.h"\n#include <nlohmann/json.hpp>\n' > "$tree/venues/bridge.cpp"
printf '#include "venues/bridge.h"\n#include "foundation/json.h"\n' > "$tree/rules/plan.cpp"
printf '#include "rules/plan.h"\n' > "$tree/hybrid/engine.h"
printf '#include "hybrid/engine.h"\n' > "$tree/pure_ai/engine.cpp"
printf '#include "pure_ai/engine.h"\n#include <QWidget>\n#include <QtCore/QString>\n' > "$tree/shell/window.cpp"

fail() { echo "layering_guard: $*"; exit 1; }
sh "$script" "$tree" > "$tree.out" 2>&1 || fail "a clean tree fails: $(cat "$tree.out")"

printf '#pragma once\n  #  include "rules/plan.h"\n' > "$tree/foundation/bad.h"
printf '#include <vector>\n\n#include "shell/window.h"\n' > "$tree/venues/bad.cpp"
printf '#include "pure_ai/engine.h"\n' > "$tree/hybrid/bad.cpp"
printf '#include <QString>\n' > "$tree/rules/bad.cpp"
printf '// #include "rules/plan.h" in a comment is no include\n' > "$tree/foundation/note.h"
if sh "$script" "$tree" > "$tree.out" 2>&1; then fail "planted bad includes pass"; fi
for want in 'src/foundation/bad.h:2:' 'src/venues/bad.cpp:3:' 'src/rules/bad.cpp:1:'; do
  grep -q "^$want" "$tree.out" || fail "not named: $want in $(cat "$tree.out")"
done
# pure_ai and hybrid share a layer; comments are not includes.
if grep -q 'hybrid/bad.cpp\|note.h' "$tree.out"; then fail "allowed line named: $(cat "$tree.out")"; fi
[ "$(wc -l < "$tree.out")" -eq 3 ] || fail "expected three lines: $(cat "$tree.out")"

rm "$tree/foundation/bad.h" "$tree/venues/bad.cpp" "$tree/rules/bad.cpp"
mkdir "$tree/gadgets" && : > "$tree/gadgets/x.h"
if sh "$script" "$tree" > "$tree.out" 2>&1; then fail "a folder without a layer passes"; fi
grep -q '^src/gadgets/: folder has no layer' "$tree.out" || fail "unnamed folder: $(cat "$tree.out")"
