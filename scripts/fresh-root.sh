#!/usr/bin/env bash
# Runs a command in a fresh Debian system of the given release, as on a new
# machine, so that anyone can check the project's commands there:
#
#   sudo bash scripts/fresh-root.sh [OPTION]... RELEASE COMMAND...
#   e.g. sudo bash scripts/fresh-root.sh --setup-arm64 trixie bash scripts/test.sh
#
# 1. makes a minimal root (debootstrap --variant=minbase) from Debian's own
#    archive, the one this machine's apt sources name (VARNEL_MIRROR and
#    VARNEL_SECURITY_MIRROR override them), with the release, its updates and
#    its security suites as apt's sources;
# 2. copies the project into /root/varnel there (scripts/copy-tree.sh: no
#    build output, no .git);
# 3. with network: installs the packages, by scripts/setup.sh;
# 4. runs COMMAND in /root/varnel as root, in a network namespace of its own
#    with only loopback up, so whatever it serves is reached from it alone.
#
# Options:
#   --arch ARCH    a root of Debian architecture ARCH instead of this
#                  machine's; for arm64 its programs run under qemu-user
#                  (qemu-user-static), which needs the kernel's binfmt_misc:
#                  the script mounts it where it is not mounted and enables
#                  qemu-aarch64 in it, and says so (both stay afterwards)
#   --no-setup     leave out step 3
#   --setup-arm64  in step 3, also scripts/setup-arm64.sh: arm64 as a foreign
#                  architecture and the cross-build packages, which
#                  scripts/test.sh's arm64 stage needs (it installs them itself
#                  where it has the network)
#   --apt ARGS     after step 3, apt-get install -y --no-install-recommends
#                  ARGS, with network (may be given again; a path may name a
#                  file given by --add, e.g. /root/varnel_1.0.0_amd64.deb)
#   --add FILE     copies FILE into /root of the new root (may be given again)
#   --keep         keeps the root afterwards (it is deleted otherwise)
#
# The roots are made under VARNEL_ROOTS (default build-roots/ in the tree).
# The new root has proc, sys, dev, dev/pts, a dev/shm and a /tmp of its own
# (tmpfs) mounted; they are unmounted on exit. Every process started in the
# root ends with the step that started it (a PID namespace per step). The exit
# status is COMMAND's. Needs root, and a download of about 1 GB per root.
set -euo pipefail

# All of it is one function, read whole before it runs, so that the script's
# file may change while a run is under way.
main() {
  cd "$(dirname "$0")/.."
  tree=$PWD

  usage() {
    echo "usage: fresh-root.sh [--arch ARCH] [--no-setup] [--setup-arm64] [--apt ARGS]... [--add FILE]... [--keep] RELEASE COMMAND..." >&2
    exit 2
  }

  # emulate ARCH: lets this machine's kernel run ARCH's programs, through
  # qemu-user and binfmt_misc, with the interpreter opened once here (flag F),
  # so that it works inside the root too.
  emulate() {
    local cpu
    case $1 in
      arm64) cpu=aarch64 ;;
      *) echo "fresh-root.sh: no emulation set up here for $1 (arm64 only)" >&2; exit 2 ;;
    esac
    if [ ! -f /usr/lib/binfmt.d/qemu-$cpu.conf ]; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends qemu-user-static
    fi
    local misc=/proc/sys/fs/binfmt_misc
    if [ ! -e $misc/register ]; then
      echo "== fresh-root.sh: mounting binfmt_misc on $misc (it stays mounted)"
      mount -t binfmt_misc binfmt_misc $misc
    fi
    if [ ! -e $misc/qemu-$cpu ]; then
      echo "== fresh-root.sh: enabling qemu-$cpu in binfmt_misc (it stays enabled; echo -1 > $misc/qemu-$cpu removes it)"
      tr -d '\n' </usr/lib/binfmt.d/qemu-$cpu.conf >$misc/register
    fi
    grep -qx enabled $misc/qemu-$cpu || { echo "fresh-root.sh: qemu-$cpu is not enabled in binfmt_misc" >&2; exit 1; }
    echo "== fresh-root.sh: $1 programs run under $(sed -n 's/^interpreter //p' $misc/qemu-$cpu)"
  }

  setup=1 keep=0 arch="" arm64=0
  apts=() adds=()
  while (($#)); do
    case $1 in
      --arch) (($# >= 2)) || usage; arch=$2; shift 2 ;;
      --no-setup) setup=0; shift ;;
      --setup-arm64) arm64=1; shift ;;
      --keep) keep=1; shift ;;
      --apt) (($# >= 2)) || usage; apts+=("$2"); shift 2 ;;
      --add) (($# >= 2)) || usage; [ -f "$2" ] || { echo "fresh-root.sh: no file $2" >&2; exit 2; }
        adds+=("$(realpath "$2")"); shift 2 ;;
      --*) usage ;;
      *) break ;;
    esac
  done
  (($# >= 2)) || usage
  release=$1
  shift

  [ "$(id -u)" -eq 0 ] || { echo "fresh-root.sh: needs root (debootstrap, chroot, mounts)" >&2; exit 1; }
  if ! command -v debootstrap >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap
  fi
  native=$(dpkg --print-architecture)
  [ -n "$arch" ] || arch=$native
  [ "$arch" = "$native" ] || emulate "$arch"

  # The first URI of this machine's apt sources whose path ends in /NAME
  # (debian, debian-security), from one-line and deb822 sources alike.
  archive_uri() {
    local name=$1
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
      sed -nE -e 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+).*/\2/p' \
        -e 's/^[[:space:]]*URIs:[[:space:]]*//p' | tr ' ' '\n' | sed 's#/*$##' |
      grep -E "^[a-z+]+://[^[:space:]]*/$name$" | head -n1 || true
  }
  mirror=${VARNEL_MIRROR:-$(archive_uri debian)}
  mirror=${mirror:-http://deb.debian.org/debian}
  security=${VARNEL_SECURITY_MIRROR:-$(archive_uri debian-security)}
  security=${security:-http://deb.debian.org/debian-security}

  roots=${VARNEL_ROOTS:-$tree/build-roots}
  mkdir -p "$roots"
  root=$(cd "$roots" && pwd -P)/$release-$arch-$(date +%Y%m%d-%H%M%S)-$$
  mounts=()

  still_mounted() { grep -q " $root/" /proc/self/mounts; }

  cleanup() {
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
      umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true
    done
    if still_mounted; then
      echo "fresh-root.sh: $root still has mounts; it is left as it is" >&2
    elif ((keep)); then
      echo "fresh-root.sh: the root is kept in $root"
    else
      rm -rf --one-file-system "$root"
    fi
  }
  trap cleanup EXIT

  installed() {
    chroot "$root" dpkg-query -W -f='${db:Status-Abbrev}\n' | grep -c '^ii' || true
  }

  echo "== fresh-root.sh: $release for $arch from $mirror into $root"
  t=$SECONDS
  debootstrap --variant=minbase --arch="$arch" "$release" "$root" "$mirror"
  boot_s=$((SECONDS - t))
  boot_n=$(installed)

  # apt's sources as a new system of the release has them.
  {
    echo "deb $mirror $release main"
    case $release in
      sid | unstable | experimental) ;;
      *)
        echo "deb $mirror $release-updates main"
        echo "deb $security $release-security main"
        ;;
    esac
  } >"$root/etc/apt/sources.list"
  grep -qw localhost "$root/etc/hosts" 2>/dev/null ||
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >>"$root/etc/hosts"
  cp /etc/resolv.conf "$root/etc/resolv.conf"

  bash scripts/copy-tree.sh "$root/root/varnel"
  ((${#adds[@]} == 0)) || cp "${adds[@]}" "$root/root/"

  mount_in() { # mount_in DIR MOUNT-ARGS...
    local dir=$root/$1
    shift
    mkdir -p "$dir"
    mount "$@" "$dir"
    mounts+=("$dir")
  }
  mount_in sys -t sysfs -o ro,nosuid,nodev,noexec sysfs
  mount_in dev --bind /dev
  mount_in dev/pts --bind /dev/pts
  mount_in dev/shm -t tmpfs -o mode=1777,nosuid,nodev tmpfs
  mount_in tmp -t tmpfs -o mode=1777,nosuid,nodev tmpfs

  # in_root [UNSHARE-OPTION]... -- COMMAND...: COMMAND in the root with a clean
  # environment, in a PID namespace of its own with its own /proc.
  in_root() {
    local opts=()
    while [ "$1" != -- ]; do opts+=("$1"); shift; done
    shift
    unshare "${opts[@]}" --pid --fork --kill-child --mount-proc="$root/proc" \
      chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@" &
    step=$!
    local status=0
    wait "$step" || status=$?
    step=""
    return "$status"
  }
  # Stopped, it stops the step too: unshare passes its own end on to the
  # namespace's first process, and with it every process of the step ends.
  step=""
  trap '[ -z "$step" ] || kill -KILL "$step" 2>/dev/null; exit 143' TERM INT HUP

  t=$SECONDS
  if ((setup)); then
    echo "== fresh-root.sh: bash scripts/setup.sh"
    in_root -- bash -c 'cd /root/varnel && bash scripts/setup.sh'
  fi
  if ((arm64)); then
    echo "== fresh-root.sh: bash scripts/setup-arm64.sh"
    in_root -- bash -c 'cd /root/varnel && bash scripts/setup-arm64.sh'
  fi
  for args in "${apts[@]}"; do
    echo "== fresh-root.sh: apt-get install $args"
    # shellcheck disable=SC2086 # ARGS is a list of packages and files.
    in_root -- bash -c "cd /root && apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $args"
  done
  setup_s=$((SECONDS - t))
  setup_n=$(installed)

  echo "== fresh-root.sh: $* (loopback only)"
  t=$SECONDS
  status=0
  in_root --net -- bash -c 'ip link set lo up || { echo "fresh-root.sh: cannot set lo up (no iproute2 in the root?)" >&2; exit 1; }
    cd /root/varnel && exec "$@"' bash "$@" || status=$?
  command_s=$((SECONDS - t))

  echo "== fresh-root.sh: $release for $arch: debootstrap ${boot_s} s ($boot_n packages)," \
    "packages ${setup_s} s (+$((setup_n - boot_n)), $setup_n in all), command ${command_s} s," \
    "exit status $status; the root takes $(du -sh --one-file-system "$root" | cut -f1)"
  exit "$status"
}
main "$@"
