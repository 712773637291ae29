#!/usr/bin/env bash
# clang-tidy with .clang-tidy over the tree's own .cc files (git ls-files) and the headers they
# include, in parallel, on the compile commands of the asan build. Prints each finding once, then
# a count per check; exits non-zero on any finding or on a file clang-tidy could not read.
# Usage: tools/tidy.sh [file.cc ...] (default: every .cc file of the tree).
# Environment: CLANG_TIDY (the binary), TIDY_JOBS (default: every core).
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
root=$PWD
build=$root/build/asan
jobs=${TIDY_JOBS:-$(nproc)}
tidy=$(command -v "${CLANG_TIDY:-clang-tidy}" || true)
if [ -z "$tidy" ]; then
  echo "tidy: ${CLANG_TIDY:-clang-tidy} not found; scripts/install-deps.sh installs it" >&2
  exit 1
fi
major=$("$tidy" --version | sed -n 's/.*version \([0-9][0-9]*\)\..*/\1/p' | head -1)

# The compile commands and the generated headers (embedded/<n>.h, buildinfo), without compiling
# anything; building the target also refreshes compile_commands.json when a CMakeLists changed.
if [ ! -f "$build/compile_commands.json" ] || [ ! -f "$build/build.ninja" ]; then
  cmake --preset asan >/dev/null
fi
cmake --build --preset asan --target qf_generated >/dev/null

work=$build/tidy
mkdir -p "$work"
args=(-std=c++2b)  # the compile commands say -std=c++23, which clang before 17 calls c++2b

# Clang before 16 cannot choose between the constrained special members (P0848) of libstdc++ 12's
# std::expected, trivial when the types are and user-written otherwise: the header is empty under
# clang 14's __cpp_concepts, and forcing that macro leaves expected with a deleted destructor and
# sends std::variant down the same path. clang-tidy reads instead a copy of the header that keeps
# only the user-written members, which g++ picks for every expected<T, Error> of the tree.
if [ "${major:-0}" -lt 16 ]; then
  src=$(printf '#include <expected>\n' | c++ -std=c++2b -x c++ -M - | tr ' \\' '\n\n' |
    grep '/expected$' | head -1 || true)
  if [ -z "$src" ]; then
    echo "tidy: c++ -M found no <expected> to adapt for clang-tidy $major" >&2
    exit 1
  fi
  overlay=$work/include/expected
  if [ ! -f "$overlay" ] || [ "$src" -nt "$overlay" ] || [ "$self" -nt "$overlay" ]; then
    mkdir -p "$work/include"
    perl -0pe '
      s/__cpp_concepts >= 202002L/__cpp_concepts >= 201907L/;
      s/^[ \t]*(?:constexpr )?(?:~expected\(\)|expected\(const expected&\)|expected\(expected&&\)) = default;\n//mg;
      s/\s*&& \(!is_trivially_(copy|move)_constructible_v<_Tp>\s*\|\| !is_trivially_\1_constructible_v<_Er>\)//g;
      s/\s*&& \(!is_trivially_(copy|move)_constructible_v<_Er>\)//g;
      s/(~expected\(\))\s*requires \(!is_trivially_destructible_v<_Tp>\)\s*\|\| \(!is_trivially_destructible_v<_Er>\)/$1/g;
      s/(~expected\(\))\s*requires \(!is_trivially_destructible_v<_Er>\)/$1/g;
    ' "$src" >"$overlay.tmp"
    if grep -q 'expected() = default;\|is_trivially_destructible_v<_Er>)$' "$overlay.tmp" ||
      ! grep -q '__cpp_concepts >= 201907L' "$overlay.tmp"; then
      echo "tidy: cannot adapt $src for clang-tidy $major; the patterns above need updating" >&2
      exit 1
    fi
    mv "$overlay.tmp" "$overlay"
  fi
  args+=("-isystem$work/include")
fi

# The tree's .cc files (or those named on the command line); each must have a compile command.
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cc' | grep -v '^build/\|^node_modules/')
fi
missing=$(comm -23 <(printf '%s\n' "${files[@]/#/$root/}" | sort) \
  <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" | sort -u))
if [ -n "$missing" ]; then
  echo "tidy: no compile command in $build/compile_commands.json for:" >&2
  echo "$missing" >&2
  exit 1
fi

filter="^$root/(bench|cmd|internal|pkg|tests)/.*\\.h\$"
log=$work/log
status=0
runner=$(command -v "run-clang-tidy-$major" || command -v run-clang-tidy || true)
if [ -n "$runner" ]; then
  # run-clang-tidy selects files of the database by regular expression: one anchored per file.
  patterns=()
  for f in "${files[@]}"; do patterns+=("^$root/${f//./\\.}\$"); done
  "$runner" -quiet -j "$jobs" -p "$build" -clang-tidy-binary "$tidy" -header-filter "$filter" \
    "${args[@]/#/-extra-arg=}" "${patterns[@]}" >"$log" 2>&1 || status=$?
  # It echoes each command line, and asks for colours even into a pipe.
  sed -i -e "\\|^$tidy |d" -e 's/\x1b\[[0-9;]*m//g' "$log"
else
  out=$work/out
  rm -rf "$out" && mkdir -p "$out"
  printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} sh -c \
    'out=$1 f=$2; shift 2; exec "$@" "$f" >"$out/$(echo "$f" | tr / _).log" 2>&1' sh "$out" {} \
    "$tidy" -quiet -p "$build" -header-filter "$filter" "${args[@]/#/--extra-arg=}" || status=$?
  cat "$out"/*.log >"$log"
fi

# A header's findings come once per file that includes it: print each once.
awk '
  BEGIN { show = 1 }
  /^[0-9]+ (warning|error)s?( and [0-9]+ errors?)? generated\.$/ { next }
  /^Error while processing / { print; failed++; next }
  /^([^ ]+:[0-9]+:[0-9]+: )?(warning|error): / {
    show = !($0 in seen); seen[$0] = 1
    if (show && match($0, /\[[^]]+\]$/)) {
      check = substr($0, RSTART + 1, RLENGTH - 2); sub(/,-warnings-as-errors$/, "", check)
      n++; by[check]++
    }
  }
  show { print }
  END {
    for (c in by) printf "%6d %s\n", by[c], c | "sort -rn"
    close("sort -rn")
    printf "tidy: %d findings, %d files checked", n, '"${#files[@]}"'
    if (failed) printf ", %d with compiler errors", failed
    printf "\n"
    exit (n > 0 || failed > 0)
  }
' "$log" || status=1
exit "$status"
