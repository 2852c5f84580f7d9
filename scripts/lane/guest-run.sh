# Runs inside the lane's machine (by its init, from the shared folder):
# copies the programs to the guest's own file system (DLLs mapped from the
# shared folder can read as zeros), starts a virtual X display, runs each
# under Wine with its exception trace, and puts reports, traces and exit
# statuses back on the share.
export WINEPREFIX=/root/.wine WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml="
out=/mnt/work/out
mkdir -p "$out" /tmp/lane
cp -r /mnt/work/in/. /tmp/lane/
start=$(date +%s)
# A virtual display, so Wine can open top-level windows and message boxes;
# without one the checks that need a window fail by themselves.
Xvfb :1 -screen 0 1024x768x24 -nolisten tcp >/tmp/lane/xvfb.log 2>&1 &
display_pid=$!
export DISPLAY=:1
waited=0
while [ ! -S /tmp/.X11-unix/X1 ] && [ "$waited" -lt 60 ] && kill -0 "$display_pid" 2>/dev/null; do
  sleep 1
  waited=$((waited + 1))
done
if [ -S /tmp/.X11-unix/X1 ]; then
  echo "DISPLAY ready after $waited s" >>"$out/status.txt"
else
  echo "DISPLAY missing: $(tail -n 3 /tmp/lane/xvfb.log | tr '\n' ' ')" >>"$out/status.txt"
fi
# Start the Wine server and its services once, untraced, so the traced runs
# carry only their own processes' exceptions. That first process also has
# Wine report a current Windows to the host alone: its GetVersionEx then
# answers as Windows does a program without a compatibility manifest, and
# RtlGetVersion with the true version, which Freshcoat's answers must pick.
WINEDEBUG=-all wineserver -p
WINEDEBUG=-all timeout 300 wine reg add 'HKCU\Software\Wine\AppDefaults\CorvelleHost.exe' /v Version /t REG_SZ \
  /d win10 /f >/dev/null 2>&1
echo "TIME wine-start $(( $(date +%s) - start ))" >>"$out/status.txt"

run() {
  name=$1 folder=$2 program=$3
  cd "/tmp/lane/$folder" || return
  begin=$(date +%s)
  WINEDEBUG=+seh,+pid timeout 600 wine "$program" report.txt >"/tmp/lane/$name.out" 2>"/tmp/lane/$name.trace"
  echo "EXIT $name $? $(( $(date +%s) - begin ))" >>"$out/status.txt"
  cp report.txt "$out/$name-report.txt" 2>/dev/null
  cp "/tmp/lane/$name.trace" "$out/$name-trace.txt"
  ls -la >"$out/$name-files.txt"
  for file in *.ini *.log; do [ -f "$file" ] && cp "$file" "$out/$name-$file"; done
}
run plain plain LanePlain.exe
run host host CorvelleHost.exe
wineserver -k
kill "$display_pid" 2>/dev/null
echo "TIME total $(( $(date +%s) - start ))" >>"$out/status.txt"
