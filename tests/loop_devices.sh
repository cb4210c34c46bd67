# Loop devices for the power-cut tests (sourced by tests/crash and
# tests/crash-cache), told apart from the machine's own trouble: other jobs
# attach and detach loop devices too, and a device just attached may not
# show its image yet. An image is used only once its device shows it whole;
# a mount that never reached the file system (the kernel logged nothing for
# the device, or the device no longer showed the image) is tried once more
# on a fresh device. A mount the file system refused is the program's fault
# to find, and is never tried again. Every failure line says what the device
# held, so that a fault of the image is told from one of the machine.

# What DEVICE shows against IMAGE: sizes, backing file, the image's checksum.
device_held() {  # device_held DEVICE IMAGE
  local size back
  size=$(blockdev --getsize64 "$1" 2>/dev/null || echo '?')
  back=$(losetup -n -O BACK-FILE "$1" 2>/dev/null || true)
  echo "$1 held ${size} bytes from ${back:-no file}; the image is $(stat -c %s "$2") bytes," \
    "sha256 $(sha256sum "$2" | cut -c1-16)"
}

# Whether DEVICE shows IMAGE: its backing file, and the image's whole size.
shows_image() {  # shows_image DEVICE IMAGE
  local back
  back=$(losetup -n -O BACK-FILE "$1" 2>/dev/null) || return 1
  [ "${back% (deleted)}" -ef "$2" ] &&
    [ "$(blockdev --getsize64 "$1" 2>/dev/null)" = "$(stat -c %s "$2")" ]
}

# Attaches IMAGE to a free loop device (with losetup's OPTIONS) and prints
# the device, once it shows the image; a device that does not (taken by
# another job between the search and the attach, not sized yet) is let go
# and a fresh one tried.
attach_image() {  # attach_image IMAGE [OPTIONS...]
  local image=$1 device try
  shift
  for try in 1 2 3; do
    device=$(losetup -f --show "$@" "$image") || continue
    if shows_image "$device" "$image"; then
      echo "$device"
      return 0
    fi
    echo "  note: $(device_held "$device" "$image"); a fresh device is tried" >&2
    losetup -d "$device" 2>/dev/null || true
  done
  echo "no loop device would show $image" >&2
  return 1
}

# The kernel's lines about DEVICE so far; empty where its log is closed.
kernel_lines_about() {  # kernel_lines_about DEVICE
  dmesg 2>/dev/null | grep -c "(${1##*/})" || true
}

# Mounts IMAGE, attached as the device named by the variable DEVICE_VAR, at
# MOUNTPOINT; where the mount never reached the file system, detaches it
# and tries once more on a fresh device (the variable then names that one).
# On failure the reason, with what each device held, is in $mount_failure,
# and the device is still attached.
mount_image() {  # mount_image DEVICE_VAR IMAGE MOUNTPOINT [MOUNT OPTIONS...]
  local -n device_ref=$1
  local image=$2 mountpoint=$3 try before log_readable first= type
  shift 3
  # The type is read from the image itself, never probed on the device:
  # mount(8) left to probe a device just attached (or one whose number
  # another job's image had a moment ago, as the probe's cache may still
  # say) can read it as no file system at all, and then fails with "bad
  # superblock" while the kernel logs nothing, as a kept state that mounts
  # by hand showed.
  type=$(blkid -p -o value -s TYPE "$image" 2>/dev/null) || type=
  for try in 1 2; do
    before=$(kernel_lines_about "$device_ref")
    if mount ${type:+-t "$type"} "$@" "$device_ref" "$mountpoint" 2>"$mountpoint.log"; then
      [ -z "$first" ] || echo "  note: mounted on a fresh device; the first: $first"
      rm -f "$mountpoint.log"
      return 0
    fi
    mount_failure="$(cat "$mountpoint.log") ($(device_held "$device_ref" "$image"))"
    rm -f "$mountpoint.log"
    log_readable=$(dmesg >/dev/null 2>&1 && echo yes || echo no)
    # The file system saw the image (it logged of this device, which showed
    # the image throughout): its refusal stands.
    if ((try == 2)) || { [ "$log_readable" = yes ] &&
        [ "$(kernel_lines_about "$device_ref")" != "$before" ] &&
        shows_image "$device_ref" "$image"; }; then
      [ -z "$first" ] || mount_failure="$mount_failure; before it, $first"
      return 1
    fi
    first=$mount_failure
    losetup -d "$device_ref" 2>/dev/null || true
    device_ref=$(attach_image "$image") || {
      mount_failure="$first; no fresh device could be had"
      return 1
    }
  done
}
