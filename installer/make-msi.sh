#!/usr/bin/env bash
# Builds quenvar.msi from quenvar.wxs with wixl, then sets what wixl cannot
# write, with msibuild on the finished database:
#  - the database code page 936, so that Windows Installer reads the Chinese
#    service description right on any system (wixl ignores Product/@Codepage
#    and leaves the neutral code page 0, which holds ASCII only);
#  - the service description (wixl writes a non-ASCII attribute as empty);
#  - the vital flag on the service (wixl ignores ServiceInstall/@Vital):
#    a service that cannot be registered fails the whole installation;
#  - RemoveExistingProducts right after InstallExecute, just before
#    InstallFinalize (wixl's MajorUpgrade has no Schedule and puts it before
#    InstallInitialize; wixl writes no InstallExecute row). This is one of
#    the places the RemoveExistingProducts action's documentation allows:
#    the new version is installed first and the old one removed after, in
#    the same transaction, so a failed removal rolls both back and the old
#    version stays as it was (after InstallFinalize it would only roll back
#    the removal, leaving both versions registered). Removing the old version
#    first (as before InstallInitialize or right after it) would run its
#    DeleteServices: a service that anything holds a handle to (services.msc,
#    a monitoring agent) is then only marked for deletion, InstallServices
#    fails with ERROR_SERVICE_MARKED_FOR_DELETE and the upgrade rolls back;
#    and when it succeeds, the new service is created without what the
#    administrator set (account, recovery, delayed start, security). Late,
#    the old version's components are still in use by the new one (every
#    version keeps the same component codes and the same key file, as the
#    component rules ask), so its removal takes away neither the service
#    nor quenvar.exe nor the event source: Windows Installer runs a
#    component's uninstall actions only once no product uses it;
#  - InstallServices only where no service "Quenvar" is registered yet
#    (AppSearch reads its ImagePath from the service manager's registry key
#    into QUENVARSERVICE). The ServiceInstall table's documentation has
#    InstallServices act on a service that already exists: its Description
#    column, left blank, keeps the existing description, and "[~]" blanks it
#    "for either a new or existing service". So on an upgrade it would set
#    the row's values again over what the administrator set: the description
#    at least, and by the same token the display name, start type, error
#    control and account. Skipped, an upgrade leaves the registration as it
#    is; StopServices and StartServices still stop the service around the new
#    file and start it again (a service the administrator had stopped is
#    running after an upgrade);
#  - quenvar.exe's version and language in the File table, and no file hash
#    for it (wixl writes every file as unversioned, with a hash). Windows
#    Installer compares file versions before it replaces a file: an
#    unversioned file never replaces a versioned one ("versioned files win"),
#    so without the version an upgrade would keep the old quenvar.exe;
#  - the event source's message file, quenvar.exe with its message table,
#    as REG_EXPAND_SZ (the "#%" prefix; wixl writes an expandable value as a
#    plain string), and a row that deletes the source's key with all it
#    holds when its component is removed.
# Usage: make-msi.sh OUT.msi QUENVAR.wxs VERSION PRODUCT_CODE QUENVAR.exe FILE_VERSION
#   FILE_VERSION is the FILEVERSION of quenvar.exe's version resource, four
#   fields (0.1.0.0).
set -euo pipefail
out=$1 wxs=$2 version=$3 productCode=$4 exe=$5 fileVersion=$6
description='提供企业信息查询服务'
errorControlVital=32768 # msidbServiceInstallErrorControlVital | SERVICE_ERROR_IGNORE (0)
# The language of quenvar.exe's version resource (Translation 0x409 in
# src/app/quenvar.rc.in), as a decimal LANGID. A versioned file's row names
# its language: the versioning rules compare languages when versions are
# equal, and a row without one, against a file that has one, makes a repair
# copy the same file again (ICE60).
fileLanguage=1033
# The message table compiled into quenvar.exe (id 1 = "%1"), where the
# package installs it.
eventMessageFile='[INSTALLFOLDER]quenvar.exe'
serviceKey='SYSTEM\CurrentControlSet\Services\Quenvar'
# RegLocator type: the raw value, from the 64-bit registry view.
rawValue64=18
eventSourceKey='SYSTEM\CurrentControlSet\Services\EventLog\Application\Quenvar'
hklm=2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# wixl finds a File's Source relative to the working directory.
(cd "$(dirname "$exe")" &&
  wixl -a x64 -D Version="$version" -D ProductCode="$productCode" -D ExePath="$(basename "$exe")" \
    -D EventSourceKey="$eventSourceKey" -D EventMessageFile="$eventMessageFile" \
    -o "$work/quenvar.msi" "$(realpath "$wxs")")
printf '\r\n\r\n936\t_ForceCodepage\r\n' >"$work/_ForceCodepage.idt"
msibuild "$work/quenvar.msi" -i "$work/_ForceCodepage.idt"
msibuild "$work/quenvar.msi" \
  -q "UPDATE ServiceInstall SET Description = '$description', ErrorControl = $errorControlVital WHERE ServiceInstall = 'QuenvarService'" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('InstallExecute', 6500)" \
  -q "UPDATE InstallExecuteSequence SET Sequence = 6510 WHERE Action = 'RemoveExistingProducts'" \
  -q "INSERT INTO RegLocator (Signature_, Root, \`Key\`, Name, Type) VALUES ('QuenvarServiceSearch', $hklm, '$serviceKey', 'ImagePath', $rawValue64)" \
  -q "INSERT INTO AppSearch (Property, Signature_) VALUES ('QUENVARSERVICE', 'QuenvarServiceSearch')" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('AppSearch', 50)" \
  -q "UPDATE InstallExecuteSequence SET Condition = 'VersionNT AND NOT QUENVARSERVICE' WHERE Action = 'InstallServices'" \
  -q "UPDATE File SET Version = '$fileVersion', Language = '$fileLanguage' WHERE File = 'QuenvarExeFile'" \
  -q "DELETE FROM MsiFileHash WHERE File_ = 'QuenvarExeFile'" \
  -q "UPDATE Registry SET Value = '#%$eventMessageFile' WHERE Registry = 'EventMessageFile'" \
  -q "INSERT INTO Registry (Registry, Root, \`Key\`, Name, Component_) VALUES ('EventSourceKey', $hklm, '$eventSourceKey', '-', 'QuenvarEventSource')"
mv "$work/quenvar.msi" "$out"
