#!/bin/bash
# Builds the container image of the vorn message server from a built program
# (the release build: build/release/vorn), with podman and no registry: the
# image starts from scratch and holds the program, every library that ldd
# names for it, and /etc/passwd and /etc/group for its user, vorn (6969).
#
#   deploy/container/build-image.sh [-t TAG] PROGRAM
#
# TAG defaults to localhost/vorn:latest. PODMAN, when set, is the podman
# command to use (e.g. "podman --root DIR --runroot DIR2" for a storage of
# its own).
set -euo pipefail

tag=localhost/vorn:latest
if [[ ${1-} == -t ]]; then
  tag=$2
  shift 2
fi
if [[ $# -ne 1 || ! -x $1 ]]; then
  echo "usage: $0 [-t TAG] PROGRAM" >&2
  exit 2
fi
program=$1
read -r -a podman <<<"${PODMAN:-podman}"
here=$(cd "$(dirname "$0")" && pwd)

context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT
root=$context/root
install -D -m 0755 "$program" "$root/usr/bin/vorn"

# A dynamic program loads what ldd lists, the loader among them, from the
# paths ldd gives: copy each to the same path. A static one lists nothing.
if ldd_out=$(ldd "$program" 2>/dev/null); then
  while read -r library; do
    install -D -m 0755 "$library" "$root$library"
  done < <(sed -n -E 's@^\s*(\S+ => )?(/\S+) \(0x[0-9a-f]+\)$@\2@p' <<<"$ldd_out")
fi

# Only the server's own user: it looks up no other name and no host.
# var/lib is root's; only the state directory itself is vorn's.
mkdir -p "$root/etc" "$root/var/lib" "$context/state"
printf 'root:x:0:0:root:/root:/nonexistent\nvorn:x:6969:6969:vorn:/var/lib/vorn:/nonexistent\n' >"$root/etc/passwd"
printf 'root:x:0:\nvorn:x:6969:\n' >"$root/etc/group"

cp "$here/Containerfile" "$context/Containerfile"
"${podman[@]}" build --quiet --tag "$tag" "$context"
