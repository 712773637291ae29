#!/usr/bin/env bash
# clang-format over the tree: "check" reports files that differ, "fix" rewrites them.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-check}
mapfile -t files < <(git ls-files '*.h' '*.cc')
[ ${#files[@]} -gt 0 ] || exit 0
if [ "$mode" = fix ]; then clang-format -i "${files[@]}"; else clang-format --dry-run --Werror "${files[@]}"; fi
