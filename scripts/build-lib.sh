# What the build scripts share; sourced, not run:
#
#   . scripts/build-lib.sh
#   cmake -S . -B DIR ... "$(werror_option)"
#   build DIR [cmake --build arguments...]
#
# werror_option: -DVARNEL_WERROR=ON when CI=true (CI builds with warnings as
# errors on every compiler), -DVARNEL_WERROR=OFF otherwise, so that a build
# folder configured for CI goes back to plain warnings outside it.
#
# build: cmake --build DIR with its output kept in DIR/build-output.log. When
# the build fails in a folder configured with VARNEL_WERROR=ON and a warning
# made an error is among the reasons, it ends with the list of those
# warnings and what to do about them.

werror_option() {
  if [ "${CI:-}" = true ]; then
    echo -DVARNEL_WERROR=ON
  else
    echo -DVARNEL_WERROR=OFF
  fi
}

build() {
  local dir=$1 status=0
  shift
  # The build's own status, with or without the caller's pipefail.
  { cmake --build "$dir" "$@" 2>&1 | tee "$dir/build-output.log"; status=${PIPESTATUS[0]}; } || true
  ((status == 0)) && return 0
  if grep -qx 'VARNEL_WERROR:BOOL=ON' "$dir/CMakeCache.txt" 2>/dev/null &&
    grep -q -- '-Werror' "$dir/build-output.log"; then
    {
      echo
      echo "BUILD FAILED in $dir on compiler warnings, which are errors in CI"
      echo "(CI=true configures with -DVARNEL_WERROR=ON). The warnings:"
      grep -E -- '\[-Werror' "$dir/build-output.log" | sort -u | sed 's/^/  /'
      echo "Fix each warning in the code. Outside CI (CI unset), the same build"
      echo "only warns; its whole output is in $dir/build-output.log."
    } >&2
  fi
  return "$status"
}
