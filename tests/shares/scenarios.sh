# The scenarios of tests/shares/run (sourced by it). Each takes the kind of
# share (ssh or smb), prints one line of figures and returns 1 when a word
# whose save said "saved" is missing, an entry is torn, the list is out of
# order, or the server was left without its dictionary.

# MACHINE CMD...: CMD as that machine's user, with its own home and cache.
as() {
  local name="user_$1"
  shift
  setpriv --reuid="${!name}" --regid="$(id -g "${!name}")" --init-groups \
    env HOME="${work}/home-${name#user_}" XDG_CACHE_HOME="${work}/home-${name#user_}/cache" "$@"
}

# MACHINE ARGS...: the driver on that machine, never longer than a minute
# (or drive_limit seconds).
drive() {
  local m=$1
  shift
  as "$m" timeout "${drive_limit:-60}" "$work/bin/share_driver" "$@"
}

# KIND MACHINE SHARE: the folder of SHARE as MACHINE sees it.
share() {
  case $1 in
    ssh) echo "$work/mnt/ssh-$2/$3" ;;
    smb) echo "$work/mnt/smb-$2/127.0.0.1:$smb_port/$3" ;;
  esac
}

word() { printf '%s%06d' "$1" "$2"; }

# FOLDER COUNT: a dictionary of COUNT base words there, written on the
# server's side; the words it must keep start with them.
seed() {
  find "$1" -mindepth 1 -delete
  awk -v n="$2" 'BEGIN { for (i = 0; i < n; i++) printf " base%06d - tbase%06d \r\n", i, i }' >"$1/.seed"
  awk -v n="$2" 'BEGIN { for (i = 0; i < n; i++) printf "base%06d\n", i }' >"$work/out/words"
  chown "$user_s" "$1/.seed"
  mv "$1/.seed" "$1/kelmor.crc"
}

begin() {
  scenario="$1 $2"
  saves=0 saved=0 gone=0 extra="" need_saved=1 first_torn="" bad=""
  : >"$work/out/messages"
}

# MACHINE WORD: counts the save whose output is in out/MACHINE.
note_save() {
  saves=$((saves + 1))
  if grep -qx saved "$work/out/$1"; then
    saved=$((saved + 1))
    echo "$2" >>"$work/out/words"
  else
    grep -v '^saved$' "$work/out/$1" | sed 's/[0-9][0-9]*/N/g' >>"$work/out/messages"
    [ -s "$work/out/$1" ] || echo "no answer (timed out or killed)" >>"$work/out/messages"
  fi
}

# ROUND: whether the server's folder still holds a dictionary, and from
# which round on it held a torn entry.
note_file() {
  [ -f "$work/srv/dict/kelmor.crc" ] || gone=$((gone + 1))
  [ -z "$first_torn" ] || return 0
  XDG_CACHE_HOME="$work/root-cache" "$work/bin/share_driver" check "$work/srv/dict" |
    grep -q ' torn [1-9]' && first_torn=$1
  return 0
}

# FOLDER: what else is in the server's folder, by name.
others() {
  find "$work/srv/$1" -mindepth 1 -maxdepth 1 ! -name kelmor.crc ! -name filler -printf '%f\n' |
    sed 's/[0-9][0-9]*/N/g; s/\.[A-Za-z0-9]\{6\}\./.X./' | sort | uniq -c | awk '{ printf " %s(%s)", $2, $1 }'
}

# FOLDER: checks the server's dictionary against out/words, prints the
# figures and says whether the scenario passed.
judge() {
  local said figures ok=1
  said=$(XDG_CACHE_HOME="$work/root-cache" "$work/bin/share_driver" check "$work/srv/$1" "$work/out/words") || ok=0
  figures=$(echo "$said" | grep -m1 -E '^(entries|no dictionary)')
  [ "$gone" -eq 0 ] || ok=0
  [ "$saved" -gt 0 ] || [ "$need_saved" -eq 0 ] || ok=0
  [ -z "$bad" ] || ok=0
  printf '%s: %s of %s saves saved; %s; server without the file after %s rounds%s%s; left beside it:%s\n' \
    "$scenario" "$saved" "$saves" "$figures" "$gone" "${first_torn:+; a torn entry from round $first_torn on}" \
    "$extra" "$(others "$1")"
  echo "$said" | grep -v -E '^(entries|no dictionary)' | sed 's/^/   /'
  sort "$work/out/messages" | uniq -c | sort -rn | head -4 | sed 's/^/    failed:/'
  [ -z "$bad" ] || echo "   $bad"
  [ "$ok" -eq 1 ] && echo "  PASS" || echo "  FAIL"
  [ "$ok" -eq 1 ]
}

# KIND ROUNDS PAUSE: both machines load at once and save PAUSE ms apart
# (the first saver alternating), once a round.
two_savers() {
  local r pa pb first second
  seed "$work/srv/dict" 2000
  for r in $(seq "$2"); do
    first=0 second=$3
    [ $((r % 2)) -eq 0 ] && first=$3 second=0
    drive a save "$(share "$1" a dict)" a "$r" 1 --pause-ms "$first" >"$work/out/a" 2>&1 &
    pa=$!
    drive b save "$(share "$1" b dict)" b "$r" 1 --pause-ms "$second" >"$work/out/b" 2>&1 &
    pb=$!
    wait "$pa" "$pb"
    note_save a "$(word a "$r")"
    note_save b "$(word b "$r")"
    note_file "$r"
    if [ "$saves" -ge 10 ] && [ "$saved" -eq 0 ]; then
      bad="stopped after round $r: no save worked"
      break
    fi
  done
  judge dict
}

at_once() {
  begin "$1" "two machines saving at once, $at_once rounds"
  two_savers "$1" "$at_once" 0
}

apart() {
  begin "$1" "two machines saving 1.2 s apart, $apart rounds"
  two_savers "$1" "$apart" 1200
}

# Sleeps to just after the clock's next whole second.
next_second() {
  local ns
  ns=$(date +%N)
  sleep "0.$(printf '%09d' $((1000000000 - 10#$ns)))"
}

# Machine a loads a file that b wrote this second; b changes it again within
# that second, to the same size; then a saves. b's second change must stay.
same_size() {
  local r pa undone=0 first second
  begin "$1" "a same-size change within one second, $same_size rounds"
  seed "$work/srv/dict" 2000
  for r in $(seq "$same_size"); do
    first=$(word swpa "$r") second=$(word swpb "$r")
    next_second
    drive b save "$(share "$1" b dict)" swpa "$r" 1 --delete "$(word base "$r")" >"$work/out/b" 2>&1
    grep -qx saved "$work/out/b" && sed -i "/^$(word base "$r")\$/d" "$work/out/words"
    note_save b "$first"
    drive a save "$(share "$1" a dict)" a "$r" 1 --pause-ms 700 >"$work/out/a" 2>&1 &
    pa=$!
    sleep 0.25
    drive b save "$(share "$1" b dict)" swpb "$r" 1 --delete "$first" >"$work/out/b" 2>&1
    grep -qx saved "$work/out/b" && sed -i "/^$first\$/d" "$work/out/words"
    note_save b "$second"
    wait "$pa"
    note_save a "$(word a "$r")"
    note_file "$r"
    grep -qF " $first - " "$work/srv/dict/kelmor.crc" 2>/dev/null && undone=$((undone + 1))
  done
  extra="; b's change undone in $undone rounds"
  [ "$undone" -eq 0 ] || bad="b's change undone"
  judge dict
}

# Machine b's viewer loads over and over while machine a saves.
viewer() {
  local pv n=0
  begin "$1" "a viewer loading for $view_seconds s on one machine while the other saves"
  seed "$work/srv/dict" 2000
  drive_limit=$((view_seconds + 60)) drive b view "$(share "$1" b dict)" "$view_seconds" >"$work/out/view" 2>&1 &
  pv=$!
  while kill -0 "$pv" 2>/dev/null; do
    n=$((n + 1))
    drive a save "$(share "$1" a dict)" v "$n" 1 >"$work/out/a" 2>&1
    note_save a "$(word v "$n")"
    note_file "$n"
  done
  wait "$pv" || bad="the viewer saw a torn or unsorted list, or did not finish"
  extra="; viewer: $(head -1 "$work/out/view")"
  tail -n +2 "$work/out/view" | sed 's/^/   viewer /'
  judge dict
}

# KIND: the server process, with every session it serves, killed at once.
kill_server() {
  local pid
  case $1 in
    ssh) pid=$sshd_pid ;;
    smb) pid=$smbd_pid ;;
  esac
  kill_tree "$pid" KILL
  wait "$pid" 2>/dev/null
  pids_to_end=$(echo "$pids_to_end" | sed "s/ $pid\b//")
}

restart_server() {
  case $1 in
    ssh) start_sshd ;;
    smb) start_smbd ;;
  esac
}

# KIND FIGURES-LINE: how the file looks after a kill: whole and old, whole
# and new, or otherwise.
note_kill_state() {
  local entries
  entries=$(echo "$2" | awk '$1 == "entries" { print $2 }')
  if [ -z "$entries" ]; then
    gone=$((gone + 1))
  elif ! echo "$2" | grep -q 'torn 0 unsorted 0'; then
    broken=$((broken + 1))
  elif [ "$entries" -eq "$3" ]; then
    old=$((old + 1))
  elif [ "$entries" -eq $(($3 + 1)) ]; then
    new=$((new + 1))
  else
    broken=$((broken + 1))
  fi
}

# KIND: how long one whole save of machine a takes there, in ms.
time_a_save() {
  local t0
  t0=$(date +%s%N)
  drive a save "$(share "$1" a dict)" k 0 1 >"$work/out/a" 2>&1
  note_save a "$(word k 0)"
  echo $((($(date +%s%N) - t0) / 1000000))
}

# Machine a saves a dictionary of some megabytes; the server is killed a
# little later each round (spread over one save's time), then started again
# and both mounts made anew.
server_killed() {
  local r pa took before said old=0 new=0 broken=0
  begin "$1" "the server killed during a save, $kills rounds"
  seed "$work/srv/dict" 200000
  took=$(time_a_save "$1")
  for r in $(seq "$kills"); do
    before=$(awk 'END { print NR }' "$work/srv/dict/kelmor.crc" 2>/dev/null)
    drive a save "$(share "$1" a dict)" k "$r" 1 >"$work/out/a" 2>&1 &
    pa=$!
    sleep "$(awk -v t="$took" -v r="$r" -v n="$kills" 'BEGIN { printf "%.3f", t * r / (n + 1) / 1000 }')"
    kill_server "$1"
    wait "$pa"
    note_save a "$(word k "$r")"
    said=$(XDG_CACHE_HOME="$work/root-cache" "$work/bin/share_driver" check "$work/srv/dict")
    note_kill_state "$1" "$said" "${before:-0}"
    restart_server "$1" && remount "$1" || { echo "$scenario: could not start again" >&2; return 1; }
  done
  drive a save "$(share "$1" a dict)" k $((kills + 1)) 1 >"$work/out/a" 2>&1
  note_save a "$(word k $((kills + 1)))"
  extra="; a whole save took $took ms; after the kills: $old old, $new new, $broken neither"
  extra="$extra; the save after them: $(cat "$work/out/a")"
  [ "$broken" -eq 0 ] || bad="a kill left the file neither old nor new"
  grep -qx saved "$work/out/a" || bad="${bad:+$bad; }no save after the restart"
  judge dict
}

# Machine a saves on a share with less room than the dictionary needs: the
# save must fail with its message and leave the old file whole; with room
# again, the next save must work.
full_share() {
  local folder="$work/srv/full" first
  begin "$1" "a full share"
  seed "$folder" 2000
  dd if=/dev/zero of="$folder/filler" bs=64k 2>/dev/null
  truncate -s -32K "$folder/filler"
  drive a save "$(share "$1" a full)" f 1 1 >"$work/out/a" 2>&1
  first=$(cat "$work/out/a")
  note_save a "$(word f 1)"
  rm -f "$folder/filler"
  drive a save "$(share "$1" a full)" f 2 1 >"$work/out/a" 2>&1
  note_save a "$(word f 2)"
  [ -f "$folder/kelmor.crc" ] || gone=1
  extra="; full: \"$first\"; with room: \"$(cat "$work/out/a")\""
  [ "$first" != saved ] || bad="a save on the full share said saved"
  grep -qx saved "$work/out/a" || bad="${bad:+$bad; }no save once there was room"
  judge full
}

# Machine a saves on a share the server will not write: the save must fail
# with its message and the file stay as it was.
read_only() {
  local folder="$work/srv/ro" said
  begin "$1" "a read-only share"
  seed "$folder" 2000
  chown root "$folder/kelmor.crc"
  cp "$folder/kelmor.crc" "$work/out/ro-before"
  drive a save "$(share "$1" a ro)" r 1 1 >"$work/out/a" 2>&1
  said=$(cat "$work/out/a")
  note_save a "$(word r 1)"
  [ -f "$folder/kelmor.crc" ] || gone=1
  extra="; the save: \"$said\""
  need_saved=0 # nothing can be saved here: the message and the file are checked
  case $said in
    *"save failed: "*) ;;
    *) bad="the save said no failure" ;;
  esac
  cmp -s "$folder/kelmor.crc" "$work/out/ro-before" || bad="${bad:+$bad; }the file changed"
  judge ro
}

# Everything left up for a look by hand, for at most an hour.
hold() {
  echo "holding: $work ($1: $(share "$1" a dict), $(share "$1" b dict)); touch $work/done to end" >&2
  local i
  for i in $(seq 3600); do
    [ -e "$work/done" ] && return 0
    sleep 1
  done
}
