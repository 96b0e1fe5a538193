#!/bin/bash
# Keeps one Wine server up for a whole test run (volatile registry keys live as
# long as the server does, and a run with the server up is ~10x faster).
#   wine-server.sh start PREFIX | stop PREFIX
action=$1
export WINEPREFIX=$2 WINEDEBUG=-all
# Wine's background processes outlive this script: they must not inherit any
# pipe of CTest's, or CTest waits on it until its timeout.
for fd in $(ls /proc/$$/fd); do
  [ "$fd" -gt 2 ] && eval "exec $fd>&-" 2>/dev/null
done
exec </dev/null >/dev/null 2>&1
case $action in
start)
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i
    wineserver -w
    # With the null graphics driver, message boxes open (and block) even
    # without a display, so the host program can answer them as a user would.
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
    # A crashing test program ends at once instead of waiting in the
    # debugger until CTest's timeout.
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /d 1 /f
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d false /f
    wineserver -w
  fi
  wineserver -p
  # Start Wine's own services now, with no CTest pipe to inherit; otherwise
  # the first test program starts them holding its output pipe open.
  wineboot
  # The desktop process ends once no program uses it, and the next program
  # that opens a window starts it again, handing it its own output pipe: a
  # test reading that program's output then waits forever. A program kept
  # open on the desktop for the whole run keeps it from ending.
  wine notepad.exe &
  ;;
stop)
  wineserver -k || true
  ;;
esac
exit 0
