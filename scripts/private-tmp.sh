# Sourced by the scripts that run a whole session in namespaces of their own (scripts/run,
# bench/memory/run-memory), inside the new mount namespace.
#
# private_tmp DIR: mounts an empty /tmp of this namespace's own (the servers meet at their IPC
# folders there). When DIR lies under /tmp (a clone there, with its build), its top folder is
# bound back in from the /tmp outside, reached through a descriptor held across the mount, so
# that the build stays reachable wherever the clone lies. Returns non-zero with the reason on
# standard error when a step fails.
private_tmp() {
  local dir=$1 kept=
  case "$dir/" in /tmp/?*/) kept=${dir#/tmp/} kept=${kept%%/*} ;; esac
  exec 9</tmp
  if ! mount -t tmpfs -o mode=1777 tmpfs /tmp; then
    exec 9<&-
    echo "could not mount a private /tmp" >&2
    return 1
  fi
  if [ -n "$kept" ]; then
    if ! mkdir "/tmp/$kept" ||
      ! mount --no-canonicalize --bind "/proc/self/fd/9/$kept" "/tmp/$kept"; then
      exec 9<&-
      echo "could not keep /tmp/$kept (which holds $dir) reachable under the private /tmp" >&2
      return 1
    fi
  fi
  exec 9<&-
}
