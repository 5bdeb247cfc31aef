# Counts the ffmpeg processes running at once: a wrapper first in PATH that records its start
# and end under a lock and runs the real ffmpeg ($real, set in front of it) in between, after the
# delay in seconds written to ffcount/delay. ffmpeg gets no environment to speak of, so the wrapper
# finds its directory beside its own and keeps the environment it was given in ffcount/environ.
# The fixture writes bin/ffmpeg as "#!/bin/sh", a line real=<the real ffmpeg>, then this text.
d="${0%/bin/ffmpeg}/ffcount"
cat /proc/$$/environ > "$d/environ"
echo $$ >> "$d/pids"
( flock 9
  n=$(( $(cat "$d/current" 2>/dev/null || echo 0) + 1 ))
  echo $n > "$d/current"
  m=$(cat "$d/max" 2>/dev/null || echo 0)
  [ $n -gt $m ] && echo $n > "$d/max"
  echo started >> "$d/log"
) 9>"$d/lock"
delay=$(cat "$d/delay" 2>/dev/null || echo 0)
sleep "$delay"
"$real" "$@"
rc=$?
( flock 9
  echo $(( $(cat "$d/current") - 1 )) > "$d/current"
) 9>"$d/lock"
exit $rc

