# The servers, mounts and users of tests/shares/run (sourced by it).
#
# $work/srv is the servers' side: dict/ (the dictionary), full/ (a tmpfs of
# a few megabytes) and ro/ (a folder the server's account may not write).
# Each machine's mount is a client process of its own, with its own
# connection and caches; machine b's sshfs has its caches off, a's keeps
# sshfs's defaults (attributes kept for up to about 20 s), so the two see the
# server differently, as two machines do.

pids_to_end=""
mounts=""

# A port nothing on 127.0.0.1 listens on.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    [ -z "$(ss -Hltn "sport = :$port")" ] && { echo "$port"; return; }
  done
}

# NAME HOME: a user with no password, made for this run; the shared
# password file's lock is retried, other runs may hold it.
make_user() {
  local try
  for try in $(seq 20); do
    useradd -M -N -s /bin/sh -d "$2" "$1" 2>/dev/null && break
    sleep 0.5
  done
  id "$1" >/dev/null 2>&1 || return 1
  users="${users:-} $1"
  usermod -p '*' "$1" # not locked, or sshd refuses the key
}

remove_users() {
  local user try
  for user in ${users:-}; do
    for try in $(seq 20); do
      userdel "$user" 2>/dev/null && break
      id "$user" >/dev/null 2>&1 || break
      sleep 0.5
    done
  done
}

make_users() {
  user_a=kelmor-share-a-$$ user_b=kelmor-share-b-$$ user_s=kelmor-share-s-$$
  local m
  for m in a b; do
    local name="user_$m"
    make_user "${!name}" "$work/home-$m" || return 1
    mkdir -p "$work/home-$m/cache"
    chown -R "${!name}" "$work/home-$m"
    chmod 700 "$work/home-$m"
  done
  make_user "$user_s" "$work/srv" || return 1
}

make_server_side() {
  mkdir -p "$work/srv/dict" "$work/srv/full" "$work/srv/ro" "$work/bin" "$work/out"
  mount -t tmpfs -o size=4m,mode=755 kelmor-share-full "$work/srv/full" || return 1
  mounted_tmpfs=1
  chown "$user_s" "$work/srv/dict" "$work/srv/full"
  cp "$driver" "$work/bin/share_driver" && chmod 755 "$work/bin/share_driver"
}

# Pids of PID's children, grandchildren and so on, deepest last.
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

# Kills PID and all below it, at once, with SIGNAL.
kill_tree() {
  local all
  all="$1 $(descendants "$1")"
  # shellcheck disable=SC2086
  kill -"$2" $all 2>/dev/null
}

write_smb_conf() {
  local dir="$work/samba"
  mkdir -p "$dir/private" "$dir/lock" "$dir/state" "$dir/cache" "$dir/run"
  cat >"$dir/smb.conf" <<EOF
[global]
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = $smb_port
  private dir = $dir/private
  lock directory = $dir/lock
  state directory = $dir/state
  cache directory = $dir/cache
  pid directory = $dir/run
  ncalrpc dir = $dir/run/ncalrpc
  log file = $dir/smbd.log
  server role = standalone server
  map to guest = Bad User
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
[dict]
  path = $work/srv/dict
  read only = no
  guest ok = yes
  force user = $user_s
[full]
  path = $work/srv/full
  read only = no
  guest ok = yes
  force user = $user_s
[ro]
  path = $work/srv/ro
  read only = yes
  guest ok = yes
  force user = $user_s
EOF
}

write_sshd_conf() {
  local dir="$work/ssh"
  mkdir -p "$dir" /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key" || return 1
  ssh-keygen -q -t ed25519 -N '' -f "$dir/client_key" || return 1
  cp "$dir/client_key.pub" "$dir/authorized_keys"
  cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $ssh_port
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
AllowUsers $user_s
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
EOF
}

# Waits up to 10 s for something to listen on PORT.
wait_listening() {
  local i
  for i in $(seq 100); do
    [ -n "$(ss -Hltn "sport = :$1")" ] && return 0
    sleep 0.1
  done
  return 1
}

# In a session of its own: on its way out smbd signals its whole process
# group, which would otherwise be ours and ctest's.
start_smbd() {
  setsid smbd -s "$work/samba/smb.conf" -F --no-process-group >>"$work/samba/smbd.out" 2>&1 &
  smbd_pid=$!
  pids_to_end="$pids_to_end $smbd_pid"
  wait_listening "$smb_port"
}

start_sshd() {
  /usr/sbin/sshd -D -e -f "$work/ssh/sshd_config" >>"$work/ssh/sshd.out" 2>&1 &
  sshd_pid=$!
  pids_to_end="$pids_to_end $sshd_pid"
  wait_listening "$ssh_port"
}

# MACHINE: smbnetfs with a home of its own (its configuration and caches).
mount_smb() {
  local home="$work/smbnetfs-$1" at="$work/mnt/smb-$1"
  mkdir -p "$home/.smb" "$at"
  printf '[global]\n  client min protocol = SMB2\n' >"$home/.smb/smb.conf"
  printf 'auth "guest" ""\n' >"$home/.smb/smbnetfs.conf"
  chmod 600 "$home/.smb/smbnetfs.conf"
  HOME="$home" timeout 20 smbnetfs "$at" -o "allow_other,use_libsecret=false,smb_query_browsers=false,smb_timeout=5000" \
    >>"$work/smbnetfs-$1.log" 2>&1 || return 1
  mounts="$mounts $at"
  wait_for_dir "$at/127.0.0.1:$smb_port/dict"
}

mount_ssh() {
  local at="$work/mnt/ssh-$1" extra=""
  mkdir -p "$at"
  [ "$1" = b ] && extra=",cache=no,attr_timeout=0,entry_timeout=0"
  timeout 20 sshfs "$user_s@127.0.0.1:$work/srv" "$at" -o "allow_other,Port=$ssh_port,BatchMode=yes$extra" \
    -o "IdentityFile=$work/ssh/client_key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null" \
    -o LogLevel=ERROR >>"$work/sshfs-$1.log" 2>&1 || return 1
  mounts="$mounts $at"
  wait_for_dir "$at/dict"
}

wait_for_dir() {
  local i
  for i in $(seq 50); do
    [ -d "$1" ] && return 0
    sleep 0.2
  done
  echo "$1 never appeared" >&2
  return 1
}

unmount() {
  fusermount3 -u -z "$1" 2>/dev/null || fusermount -u -z "$1" 2>/dev/null || umount -l "$1" 2>/dev/null
  mounts=$(echo "$mounts" | sed "s| $1\b||")
}

# KIND: both machines' mounts of that share anew (after the server went).
remount() {
  unmount "$work/mnt/$1-a"
  unmount "$work/mnt/$1-b"
  "mount_$1" a && "mount_$1" b
}

set_up() {
  smb_port=$(free_port) ssh_port=$(free_port)
  make_users && make_server_side || return 1
  write_smb_conf && write_sshd_conf || return 1
  start_smbd || { echo "smbd did not start:" >&2; tail -5 "$work/samba/smbd.out" >&2; return 1; }
  start_sshd || { echo "sshd did not start:" >&2; tail -5 "$work/ssh/sshd.out" >&2; return 1; }
  mount_smb a && mount_smb b && mount_ssh a && mount_ssh b
}

take_down() {
  local status=$? at pid
  trap '' INT TERM HUP
  for at in $mounts; do unmount "$at"; done
  for pid in $pids_to_end; do kill_tree "$pid" TERM; done
  sleep 0.5
  for pid in $pids_to_end; do kill_tree "$pid" KILL; done
  [ -z "${mounted_tmpfs:-}" ] || umount -l "$work/srv/full"
  remove_users
  rm -rf --one-file-system "$work"
  exit "$status"
}
