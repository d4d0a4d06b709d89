#!/usr/bin/env bash
# quenvar.msi under Wine's own msiexec and service control manager: install,
# the same package again, an upgrade to the next version that keeps what an
# administrator set on the service, a refused downgrade, and removal.
# Usage: run-msi.sh SERVICE_PROBE_EXE VERSION_PROBE_EXE MESSAGE_PROBE_EXE QUENVAR.msi NEXT.msi
#   NEXT.msi is a build of a higher version; each package's quenvar.exe
#   lies beside it.
set -uo pipefail
if ! command -v wine >/dev/null; then
  echo "SKIPPED: wine is not installed, the installer was not run"; exit 77
fi
probeExe=$(realpath -m "$1") versionExe=$(realpath -m "$2") messageExe=$(realpath -m "$3")
msi=$(realpath -m "$4") nextMsi=$(realpath -m "$5")
exe=$(dirname "$msi")/quenvar.exe nextExe=$(dirname "$nextMsi")/quenvar.exe
. "$(dirname "$0")/service-harness.sh"
requireFiles "$probeExe" "$versionExe" "$messageExe" "$msi" "$nextMsi" "$exe" "$nextExe"
requireTools curl msiinfo

# A prefix of our own, apart from the service test's, so that neither sees
# the other's products, services or files.
WINEPREFIX=$(dirname "$msi")/wineprefix-msi
export WINEPREFIX
log=$(dirname "$msi")/wine-msi.log
folder="$WINEPREFIX/drive_c/Program Files/Quenvar"
installed="$folder/quenvar.exe"
# Windows Installer registers the key file's path in quotes (the tables
# test checks what it is given); Wine's msiexec registers it without them.
imagePath='C:\Program Files\Quenvar\quenvar.exe'
work=$(mktemp -d)
serverUp=

property() { # package name
  msiinfo export "$1" Property | tr -d '\r' | sed -n "s/^$2\t//p"
}
version=$(property "$msi" ProductVersion) nextVersion=$(property "$nextMsi" ProductVersion)
productCode=$(property "$msi" ProductCode) nextProductCode=$(property "$nextMsi" ProductCode)

# msiexec with a package, quiet, with a verbose log beside the others;
# its exit status is msiexec's.
msiexec() { # /i|/x package name
  local logFile="$work/$3.log"
  win msiexec "$1" "$(windowsPath "$2")" /qn /l*v "$(windowsPath "$logFile")" >"$work/msiexec.out" 2>&1
}
msiexecSays() { # name
  tr -d '\r' <"$work/msiexec.out"
  [ -f "$work/$1.log" ] && tr -d '\r' <"$work/$1.log" | tail -20
}
# Whether Windows Installer has the product registered for removal.
registered() { # product code
  win reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$1" >/dev/null 2>&1
}
# The service is "Quenvar" alone, RUNNING, configured as the program
# configures it, serving; its pid is left in $pid.
checkService() { # what
  probe wait Quenvar 4 60 || fail "$1: Quenvar did not reach RUNNING: $(probeSays) $(probeText)"
  pid=$(field pid)
  probe find quenvar.exe || fail "$1: listing the services: $(probeSays)"
  [ "$(probeText)" = "name=Quenvar " ] || fail "$1: the services of quenvar.exe are $(probeText)"
  probe config Quenvar || fail "$1: reading the configuration of Quenvar: $(probeSays)"
  diff "$work/expected-config" "$work/probe.txt" >"$work/config.diff" ||
    fail "$1: the configuration of Quenvar differs (expected, actual): $(cat "$work/config.diff")"
  pass "$1: one service, Quenvar, RUNNING: own process, automatic start, errors ignored, the installed image path, LocalSystem, display name and description"
  checkHello "$1"
}
checkVersion() { # what expected-version
  winRun "$work/version.out" "$work/version.err" "$versionExe" "$(windowsPath "$installed")" ||
    fail "$1: reading the version resource: $(tr -d '\r' <"$work/version.err")"
  [ "$(tr -d '\r' <"$work/version.out")" = "$(printf 'file_version=%s.0\nproduct_version=%s' "$2" "$2")" ] ||
    fail "$1: the installed quenvar.exe's version resource is $(tr '\r\n' '  ' <"$work/version.out")"
  pass "$1: the installed quenvar.exe is version $2"
}

# The event source the package registers for the program's events, and
# what `reg query` lists in it: the installed quenvar.exe, whose message
# table gives each event's text alone.
eventSource='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Quenvar'
eventSourceValues="EventMessageFile    REG_EXPAND_SZ    $imagePath
TypesSupported    REG_DWORD    0x7"
eventText='服务启动失败: 拒绝访问'
checkEventSource() { # what
  win reg query "$eventSource" >"$work/reg.out" 2>&1 ||
    fail "$1: $eventSource is not there: $(tr -d '\r' <"$work/reg.out")"
  tr -d '\r' <"$work/reg.out" | sed -n 's/^    //p' | sort >"$work/reg.txt"
  [ "$(cat "$work/reg.txt")" = "$eventSourceValues" ] ||
    fail "$1: $eventSource holds $(tr '\n' ';' <"$work/reg.txt") instead of $(tr '\n' ';' <<<"$eventSourceValues")"
  local messageFile
  messageFile=$(sed -n 's/^EventMessageFile    REG_EXPAND_SZ    //p' "$work/reg.txt")
  printf '%s' "$eventText" | win "$messageExe" "$messageFile" 1 >"$work/message.out" 2>"$work/message.err" ||
    fail "$1: the message file $messageFile has no message 1: $(tr -d '\r' <"$work/message.err")"
  [ "$(cat "$work/message.out")" = "$eventText" ] ||
    fail "$1: message 1 of $messageFile with '$eventText' gives '$(cat "$work/message.out")'"
  pass "$1: the event source Quenvar is registered: quenvar.exe's messages (REG_EXPAND_SZ), types 7 (REG_DWORD); an event shows its text alone"
}

# What an administrator sets on the service by hand: delayed start, recovery
# actions and another description. Wine 8 keeps neither delayed start nor
# recovery actions (ChangeServiceConfig2W and QueryServiceConfig2W answer
# ERROR_INVALID_LEVEL, `sc failure` stores nothing), so those two are
# written into the service's key as Windows keeps them (DelayedAutostart;
# FailureActions: reset after a day, restart after one minute, then after
# two): they last exactly as long as the service's registration. The
# description goes through the service manager.
serviceKey='HKLM\SYSTEM\CurrentControlSet\Services\Quenvar'
adminDescription='由管理员设置的说明'
adminValues='DelayedAutostart    REG_DWORD    0x1
FailureActions    REG_BINARY    80510100000000000000000002000000140000000100000060EA000001000000C0D40100'
setAsAdministrator() {
  local line
  while read -r line; do
    set -- $line
    win reg add "$serviceKey" /v "$1" /t "$2" /d "$3" /f >"$work/reg.out" 2>&1 ||
      fail "setting $1 by hand: $(tr -d '\r' <"$work/reg.out")"
  done <<<"$adminValues"
  LC_ALL=C.UTF-8 win sc description Quenvar "$adminDescription" >"$work/sc.out" 2>&1 ||
    fail "sc description: $(tr -d '\r' <"$work/sc.out")"
  checkAdminSettings "set by hand"
}
checkAdminSettings() { # what
  win reg query "$serviceKey" >"$work/reg.out" 2>&1 || fail "$1: $serviceKey is not there: $(tr -d '\r' <"$work/reg.out")"
  tr -d '\r' <"$work/reg.out" | sed -n 's/^    \(DelayedAutostart\|FailureActions\) /\1 /p' | sort >"$work/reg.txt"
  [ "$(cat "$work/reg.txt")" = "$adminValues" ] ||
    fail "$1: the service's key holds $(tr '\n' ';' <"$work/reg.txt") instead of $(tr '\n' ';' <<<"$adminValues")"
  probe config Quenvar || fail "$1: reading the configuration of Quenvar: $(probeSays)"
  [ "$(field description)" = "$adminDescription" ] || fail "$1: the description is '$(field description)'"
  pass "$1: delayed start, recovery actions and the administrator's description"
}

# Windows Installer stops the service and waits for it (up to 30 s) before
# it replaces or removes quenvar.exe. Wine's msiexec sends the stop and goes
# straight on: if the process has not ended by then, the exe can be neither
# replaced nor deleted, and msiexec says nothing of it. So before each
# package that replaces or removes the running service, the test gives the
# wait Windows Installer would give (the probe's stop waits for STOPPED and
# for the service's process to end); that the package asks for the stop and
# the wait is held by installer.msiTables.
stopAsInstallerWould() { # what
  probe stop Quenvar 30 || fail "$1: stopping Quenvar: $(probeSays) $(probeText)"
}

cleanup() {
  if [ -n "$serverUp" ]; then
    # Left installed, the products would stay registered and "Quenvar" would
    # start with the next boot of the prefix.
    msiexec /x "$nextMsi" cleanup-next
    msiexec /x "$msi" cleanup
    forget Quenvar
    endServer
  fi
  rm -rf "$work"
}
trap cleanup EXIT
bootPrefix

[ -n "$productCode" ] && [ -n "$nextProductCode" ] && [ "$productCode" != "$nextProductCode" ] ||
  fail "the packages' product codes are '$productCode' and '$nextProductCode'"
# Whatever an earlier run left.
msiexec /x "$nextMsi" leftover-next
msiexec /x "$msi" leftover
forget Quenvar
rm -rf "$folder"
win reg delete "$eventSource" /f >/dev/null 2>&1
waitPortFree || fail "port $port stayed in use for 90 s"
expectedConfig "$imagePath" >"$work/expected-config"

# a. Installation.
msiexec /i "$msi" install || fail "installing $msi: $(msiexecSays install)"
cmp -s "$exe" "$installed" || fail "quenvar.exe is not installed as $installed"
pass "install: quenvar.exe is in C:\\Program Files\\Quenvar"
checkService "install"
checkVersion "install" "$version"
registered "$productCode" || fail "install: version $version is not registered as installed"
checkEventSource "install"

# b. The same package again. Windows Installer finds the product installed
# (same product code) and has nothing to change; Wine's msiexec installs it
# once more, stopping the service, copying the file and starting it again,
# so the wait is given here too. What both leave is checked.
stopAsInstallerWould "the same package again"
msiexec /i "$msi" again || fail "installing $msi a second time: $(msiexecSays again)"
checkService "the same package again"
cmp -s "$exe" "$installed" || fail "the same package again changed $installed"
pass "the same package again leaves one service running, configured as before, with the same file"

# c. Upgrade: the new version is installed over the old one, the service
# stopped around the new file and started again, then the old version
# removed; the service itself is neither deleted nor configured again, so
# what the administrator set stays. A program holds a handle to it all the
# while, as services.msc or a monitoring agent would: on Windows a service
# deleted while a handle is open is only marked for deletion, and creating
# it again fails. Wine deletes a service at once whatever is open, so that
# case rests on installer.msiTables; here the handle shows that the service
# it names lives on.
setAsAdministrator
oldPid=$(probe status Quenvar && field pid)
mkfifo "$work/hold.in"
win "$probeExe" hold Quenvar <"$work/hold.in" >"$work/hold.out" 2>&1 &
holder=$!
exec 7>"$work/hold.in"
for _ in $(seq 100); do grep -q '^held=1' "$work/hold.out" && break; sleep 0.1; done
grep -q '^held=1' "$work/hold.out" || fail "upgrade: no handle to Quenvar could be held: $(tr -d '\r' <"$work/hold.out")"
stopAsInstallerWould "upgrade"
msiexec /i "$nextMsi" upgrade || fail "upgrading to $nextMsi: $(msiexecSays upgrade)"
exec 7>&-
wait "$holder"
holderStatus=$?
held=$(tr -d '\r' <"$work/hold.out" | tr '\n' ' ')
[ "$holderStatus" = 0 ] && grep -q '^state=4' <(tr -d '\r' <"$work/hold.out") ||
  fail "upgrade: the handle held across the upgrade no longer shows a running service: $held"
pass "upgrade: the handle held across the upgrade still names the running service"
cmp -s "$nextExe" "$installed" || fail "upgrade: $installed is not the new quenvar.exe"
expectedConfig "$imagePath" | sed "s/^description=.*/description=$adminDescription/" >"$work/expected-config"
checkService "upgrade"
[ "$pid" != "$oldPid" ] || fail "upgrade: the service's process $pid is the one from before the upgrade"
pass "upgrade: the service runs in a new process, started after the new quenvar.exe was installed"
checkVersion "upgrade" "$nextVersion"
checkAdminSettings "upgrade"
registered "$nextProductCode" || fail "upgrade: version $nextVersion is not registered as installed"
if registered "$productCode"; then fail "upgrade: version $version is still registered as installed"; fi
pass "upgrade: version $version is no longer installed"
# The old version's removal leaves the event source, which the new version shares.
checkEventSource "upgrade"

# d. Removal: the service is stopped and waited for, then deleted with the
# files.
stopAsInstallerWould "uninstall"
if portOpen; then fail "uninstall: port $port still accepts connections once the service has stopped"; fi
pass "uninstall: the service has stopped and port $port is closed"
msiexec /x "$nextMsi" uninstall || fail "removing $nextMsi: $(msiexecSays uninstall)"
if probe status Quenvar; then fail "uninstall: Quenvar is still registered: $(probeText)"; fi
grep -q 'error 1060' "$work/probe.err" || fail "uninstall: Quenvar cannot be read: $(probeSays)"
pass "uninstall: the service Quenvar is gone"
[ ! -e "$folder" ] ||
  fail "uninstall: $folder is left: $(ls -A "$folder" | tr '\n' ' '); msiexec: $(msiexecSays uninstall | grep -i -E 'quenvar.exe|RemoveFiles|StopServices|DeleteServices|return value|reboot' | tail -20)"
pass "uninstall: nothing is left of C:\\Program Files\\Quenvar"
if registered "$nextProductCode"; then fail "uninstall: version $nextVersion is still registered as installed"; fi
pass "uninstall: no version is registered as installed"
if win reg query "$eventSource" >"$work/reg.out" 2>&1; then
  fail "uninstall: $eventSource is left: $(tr -d '\r' <"$work/reg.out" | sed -n 's/^    //p' | tr '\n' ';')"
fi
pass "uninstall: the event source Quenvar is no longer registered"

# e. An older version is refused and changes nothing. Tried against the next
# version installed on its own: Wine's msiexec, removing the old version
# after the new one has registered, deletes the upgrade code's registration
# whole, the new version's entry with it, so after a Wine upgrade an older
# package finds nothing newer installed.
msiexec /i "$nextMsi" next-alone || fail "installing $nextMsi on its own: $(msiexecSays next-alone)"
probe wait Quenvar 4 60 || fail "the next version on its own: Quenvar did not reach RUNNING: $(probeSays) $(probeText)"
nextPid=$(field pid)
if msiexec /i "$msi" downgrade; then fail "version $version was installed over $nextVersion"; fi
probe status Quenvar && fieldsAre state=4 "pid=$nextPid" || fail "the refused downgrade touched the service: $(probeText)"
checkVersion "the refused downgrade" "$nextVersion"
pass "an older version is refused and the service runs on"
stopAsInstallerWould "removing the next version again"
msiexec /x "$nextMsi" uninstall-again || fail "removing $nextMsi again: $(msiexecSays uninstall-again)"

echo "msi: $passed passed, 0 failed"
