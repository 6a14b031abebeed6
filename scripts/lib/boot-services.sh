# Sourced by scripts/install-deps: what the packages it installs enable at
# boot, and turning exactly that off again. Debian enables a server package's
# services when it installs it (the SSH server, the database servers, the web
# server); the tests start servers of their own, so none of them may start
# with the machine. ROOT is "/" for the machine itself.

# The links through which a unit starts with the machine (system units) or
# with every user's session (user units), and the SysV start links; one
# path a line, sorted.
boot_links() {
  local root=${1%/}
  {
    find "$root/etc/systemd/system" "$root/etc/systemd/user" -mindepth 2 -maxdepth 2 -type l \
      \( -path '*.wants/*' -o -path '*.requires/*' -o -path '*.upholds/*' \) 2>/dev/null || true
    find "$root"/etc/rc[2345].d -maxdepth 1 -type l -name 'S*' 2>/dev/null || true
  } | LC_ALL=C sort -u
}

# Turns off every unit and SysV script that gained a start link since BEFORE
# (a file that boot_links wrote) was taken, and nothing else: what already
# started with the machine stays as it was. A unit turned off this way stays
# off through later upgrades of its package, as one the administrator
# disabled. With systemd running, such a unit is also stopped, in case a
# policy other than the install's own let it start. Fails when any of it
# could not be done.
disable_new_boot_links() {
  local root=${1%/} before=$2 link name
  local -A system_units=() user_units=() scripts=()
  local unit_links=()
  while IFS= read -r link; do
    [ -n "$link" ] || continue
    name=${link##*/}
    case "$link" in "$root"/etc/systemd/*) unit_links+=("$link") ;; esac
    case "$link" in
      "$root"/etc/systemd/system/*) system_units[$name]=1 ;;
      "$root"/etc/systemd/user/*) user_units[$name]=1 ;;
      "$root"/etc/rc?.d/S*)
        name=${name#S}
        scripts[${name#[0-9][0-9]}]=1
        ;;
    esac
  done < <(LC_ALL=C comm -13 "$before" <(boot_links "$root"))

  local status=0 systemctl_root=()
  [ -z "$root" ] || systemctl_root=(--root="$root")
  if [ ${#system_units[@]} -ne 0 ] || [ ${#user_units[@]} -ne 0 ]; then
    if command -v systemctl >/dev/null 2>&1; then
      # disable edits the unit links itself when systemd is not running
      # (a container, a chroot), so the machine's next boot is covered too.
      local now=()
      [ -n "$root" ] || [ ! -d /run/systemd/system ] || now=(--now)
      if [ ${#system_units[@]} -ne 0 ]; then
        echo "install-deps: not starting at boot: ${!system_units[*]}" >&2
        systemctl "${systemctl_root[@]}" disable "${now[@]}" "${!system_units[@]}" || status=1
      fi
      if [ ${#user_units[@]} -ne 0 ]; then
        echo "install-deps: not starting with user sessions: ${!user_units[*]}" >&2
        systemctl "${systemctl_root[@]}" --global disable "${!user_units[@]}" || status=1
      fi
    else
      # No systemd here: the links only matter once it comes; they go.
      rm -f "${unit_links[@]}" || status=1
    fi
  fi
  for name in "${!scripts[@]}"; do
    echo "install-deps: not starting at boot (SysV): $name" >&2
    update-rc.d "$name" disable >/dev/null || status=1
  done
  return "$status"
}
