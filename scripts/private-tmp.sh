# Sourced by the scripts that run a whole session in namespaces of their own (scripts/run,
# bench/memory/run-memory), inside the new mount namespace.
#
# private_tmp DIR...: mounts an empty /tmp of this namespace's own (the servers meet at their IPC
# folders there). Each DIR that lies under /tmp (a clone there, with its build) has its top
# folder bound back in from the /tmp outside, reached through a descriptor held across the
# mount, so that the build stays reachable wherever the clone lies. Returns non-zero with the
# reason on standard error when a step fails.
private_tmp() {
  local dir kept tops=()
  for dir in "$@"; do
    case "$dir/" in /tmp/?*/) kept=${dir#/tmp/} kept=${kept%%/*} tops+=("$kept") ;; esac
  done
  exec 9</tmp
  if ! mount -t tmpfs -o mode=1777 tmpfs /tmp; then
    exec 9<&-
    echo "could not mount a private /tmp" >&2
    return 1
  fi
  for kept in "${tops[@]}"; do
    [ -d "/tmp/$kept" ] && continue
    if ! mkdir "/tmp/$kept" ||
      ! mount --no-canonicalize --bind "/proc/self/fd/9/$kept" "/tmp/$kept"; then
      exec 9<&-
      echo "could not keep /tmp/$kept reachable under the private /tmp" >&2
      return 1
    fi
  done
  exec 9<&-
}
