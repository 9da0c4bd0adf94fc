#!/bin/bash
# The power-cut test (label powercut): in Debian 12's 6.1 kernel (amd64 or arm64, booted by
# tests/kernel/vm), every write a run of `Quillfen set` and `Quillfen reset` sends to the disk
# is recorded by dm-log-writes, on ext4, xfs and btrfs, on both naming paths; then, on this
# machine, in a private mount namespace, every state a power cut could leave is rebuilt from the
# log and checked (tests/kernel/replay_log_writes.py).
#
# Usage: powercut_test.sh ARCH CACHE WORK QUILLFEN DROP_CAPABILITIES DM_LOG_WRITES
set -euo pipefail
arch=$1 cache=$2 work=$3 quillfen=$4 drop=$5 dm=$6
here=$(dirname "$(realpath "$0")")
guest=/opt/quillfen
jobs=(ext4:unnamed ext4:named xfs:unnamed xfs:named btrfs:unnamed btrfs:named)
# POWERCUT_JOBS="FS:PATH ..." runs fewer, to look into one.
if [[ -n ${POWERCUT_JOBS:-} ]]; then read -r -a jobs <<<"$POWERCUT_JOBS"; fi
declare -A sizes=([ext4]=32M [xfs]=320M [btrfs]=128M)

# The replay mounts every state of each disk in a private mount namespace, which only root can
# make: a packager's build, as an ordinary user, skips before spending minutes in the guest.
if ((EUID != 0)); then
  echo "SKIP: needs root, to mount each replayed state of the disks in a private mount namespace"
  exit 77
fi
if ! failure=$(unshare -m --propagation private true 2>&1); then
  echo "SKIP: needs a private mount namespace, which this machine refuses: $failure"
  exit 77
fi

rm -rf "$work/images"
mkdir -p "$work/images"
drives=()
for job in "${jobs[@]}"; do
  fs=${job%%:*}
  image=$work/images/${job/:/-}
  truncate -s "${sizes[$fs]}" "$image.data"
  case $fs in
    ext4) mkfs.ext4 -q -F "$image.data" ;;
    xfs) mkfs.xfs -q -f "$image.data" ;;
    btrfs) mkfs.btrfs -q -f "$image.data" >/dev/null ;;
  esac
  cp --sparse=always "$image.data" "$image.base"
  truncate -s 256M "$image.log"
  drives+=(--drive "$image.data" --drive "$image.log")
done

start=$SECONDS
"$here/vm" --arch "$arch" --cache "$cache" --work "$work/vm" --timeout "${POWERCUT_VM_TIMEOUT:-400}" \
  "${drives[@]}" --module dm_log_writes --module xfs --module btrfs \
  --put "$quillfen:$guest/Quillfen" --put "$drop:$guest/drop_capabilities" \
  --put "$dm:$guest/dm_log_writes" "$here/powercut_guest.sh" "$guest" "${jobs[@]}"
echo "powercut: the runs in the guest took $((SECONDS - start)) s"

start=$SECONDS
failures=0
for job in "${jobs[@]}"; do
  fs=${job%%:*}
  image=$work/images/${job/:/-}
  every=()
  [[ $fs == ext4 ]] && every=(--every-write)
  status=0
  unshare -m --propagation private python3 "$here/replay_log_writes.py" "${every[@]}" "$fs" \
    "$image.base" "$image.log" "$work/replay" "$fs, ${job#*:} file" || status=$?
  ((status == 0)) || failures=$((failures + 1))
done
echo "powercut: the replay took $((SECONDS - start)) s; $failures of ${#jobs[@]} runs failed"
# The images of a failed run stay, to look into.
if ((failures == 0)); then rm -rf "$work/images"; fi
exit $((failures > 0))
