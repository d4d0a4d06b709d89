#!/usr/bin/env bash
# Builds quenvar.msi from quenvar.wxs with wixl, then sets what wixl cannot
# write, with msibuild on the finished database:
#  - the database code page 936, so that Windows Installer reads the Chinese
#    service description right on any system (wixl ignores Product/@Codepage
#    and leaves the neutral code page 0, which holds ASCII only);
#  - the service description (wixl writes a non-ASCII attribute as empty);
#  - the vital flag on the service (wixl ignores ServiceInstall/@Vital):
#    a service that cannot be registered fails the whole installation;
#  - RemoveExistingProducts right after InstallInitialize (wixl's
#    MajorUpgrade has no Schedule and puts it before InstallInitialize), so
#    that the removal of the old version is part of the new installation
#    and rolls back with it;
#  - quenvar.exe's version and language in the File table, and no file hash
#    for it (wixl writes every file as unversioned, with a hash). Windows
#    Installer compares file versions during costing, before
#    RemoveExistingProducts runs: an unversioned file never replaces a
#    versioned one ("versioned files win"), so a package without the version
#    would leave the upgraded product without quenvar.exe once the old
#    version is removed with its file;
#  - the event source's message file as REG_EXPAND_SZ (the "#%" prefix;
#    wixl writes an expandable value as a plain string), and a row that
#    deletes the source's key with all it holds when its component is
#    removed.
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
eventMessageFile='%SystemRoot%\System32\EventCreate.exe'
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
  -q "UPDATE InstallExecuteSequence SET Sequence = 1501 WHERE Action = 'RemoveExistingProducts'" \
  -q "UPDATE File SET Version = '$fileVersion', Language = '$fileLanguage' WHERE File = 'QuenvarExeFile'" \
  -q "DELETE FROM MsiFileHash WHERE File_ = 'QuenvarExeFile'" \
  -q "UPDATE Registry SET Value = '#%$eventMessageFile' WHERE Registry = 'EventMessageFile'" \
  -q "INSERT INTO Registry (Registry, Root, \`Key\`, Name, Component_) VALUES ('EventSourceKey', $hklm, '$eventSourceKey', '-', 'QuenvarEventSource')"
mv "$work/quenvar.msi" "$out"
