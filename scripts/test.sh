#!/usr/bin/env bash
# Installs what is missing, builds, runs every test. With CI set it also runs the whole
# suite under AddressSanitizer+UndefinedBehaviorSanitizer and the threaded tests under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

run_suite() { # <build dir> <ctest args...> -- <cmake args...>
  local dir=$1; shift
  local ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  cmake -S . -B "$dir" -DQM_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
}

run_suite build -- -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ -n "${CI:-}" ] && [ "${CI}" != "false" ]; then
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_suite build-asan -- -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=address,undefined
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  run_suite build-tsan -L threads -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=thread
fi
echo "All tests passed." >&2
