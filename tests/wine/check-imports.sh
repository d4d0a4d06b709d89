#!/usr/bin/env bash
# Reads the import table of the cross-built quenvar.exe: it takes TLS from
# Schannel through SSPI and has its own HTTP client, so it imports Secur32
# and never WinHTTP.
# Usage: check-imports.sh QUENVAR_EXE
set -euo pipefail
exe=$1
objdump=$(command -v x86_64-w64-mingw32-objdump || true)
if [ -z "$objdump" ]; then echo "SKIPPED: x86_64-w64-mingw32-objdump is not installed"; exit 77; fi
if [ ! -f "$exe" ]; then echo "FAILED: $exe is missing: build the windows preset first"; exit 1; fi
dlls=$("$objdump" -p "$exe" | sed -nE 's/^[[:space:]]*DLL Name: (.*)$/\1/p' | tr 'A-Z' 'a-z' | sort -u)
echo "imports:" $dlls
if [ -z "$dlls" ]; then echo "FAILED: no import table read"; exit 1; fi
failed=0
if grep -qx 'winhttp.dll' <<<"$dlls"; then echo "FAILED: quenvar.exe imports winhttp.dll"; failed=1; fi
if ! grep -qx 'secur32.dll' <<<"$dlls"; then echo "FAILED: quenvar.exe does not import secur32.dll"; failed=1; fi
[ "$failed" -eq 0 ] && echo "ok: Secur32 and no WinHTTP"
exit "$failed"
