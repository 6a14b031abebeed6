# Sourced by the scripts that run as root for a user who started them through
# sudo: what they make in that user's clone (builds, npm trees) is made as
# that user, so nothing in it ends up owned by root. Sourced from the clone's
# top folder.
#   sudo_user     SUDO_USER when running as root on their behalf in a clone
#                 of theirs, else empty (a clone made as root stays root's)
#   user_env      the variables of that user's session (home, runtime folder, bus)
#   as_user CMD   runs CMD as that user with them
sudo_user=
user_env=()
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] &&
  [ "$(stat -c %U .)" = "$SUDO_USER" ]; then
  sudo_user=$SUDO_USER
  # sudo keeps the display's variables but drops the session's: the user's
  # runtime folder and session bus (the keyring, the tray, the file chooser)
  # are found where the desktop puts them.
  sudo_uid=$(id -u "$sudo_user")
  user_env=(HOME="$(getent passwd "$sudo_user" | cut -d: -f6)" USER="$sudo_user" LOGNAME="$sudo_user")
  if [ -d "/run/user/$sudo_uid" ]; then
    user_env+=(XDG_RUNTIME_DIR="/run/user/$sudo_uid")
    if [ -S "/run/user/$sudo_uid/bus" ]; then
      user_env+=(DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$sudo_uid/bus")
    fi
  fi
fi
as_user() {
  if [ -n "$sudo_user" ]; then
    runuser -u "$sudo_user" -- env "${user_env[@]}" "$@"
  else
    "$@"
  fi
}
