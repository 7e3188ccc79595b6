#!/usr/bin/env bash
# Fails on an include under src/ that runs up the module order of CMakeLists.txt
# (PLOVREK_LAYERS) or names a file by its "src/" path.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=$(sed -n '/^set(PLOVREK_LAYERS/,/)/p' CMakeLists.txt | tr -d '()' | sed 's/set//; s/PLOVREK_LAYERS//')
declare -A rank
i=0
for m in $layers; do rank[$m]=$i; i=$((i + 1)); done

# The module of a path under src/: nn and tokenizer are modules of their own inside signals.
module_of() {
  case "$1" in
    signals/nn/*) echo nn ;;
    signals/tokenizer/*) echo tokenizer ;;
    *) echo "${1%%/*}" ;;
  esac
}

status=0
while IFS= read -r line; do
  file=${line%%:*}
  rest=${line#*:}
  rest=${rest#*:}
  target=$(sed -E 's/^#include "([^"]+)".*/\1/' <<<"$rest")
  from=$(module_of "${file#src/}")
  if [[ $target == src/* ]]; then
    echo "$file: include spelled with src/: $target"
    status=1
    continue
  fi
  to=$(module_of "$target")
  [[ -n ${rank[$to]:-} && -n ${rank[$from]:-} ]] || continue
  if ((rank[$to] > rank[$from])); then
    echo "$file: $from includes $target of $to, which stands above it"
    status=1
  fi
done < <(grep -rn --include='*.cpp' --include='*.hpp' '^#include "' src | grep -v '^src/main.cpp:')
exit $status
