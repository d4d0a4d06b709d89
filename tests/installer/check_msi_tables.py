#!/usr/bin/env python3
"""Reads quenvar.msi's tables back with msiinfo and checks them against what
Windows Installer does with them, for what Wine's msiexec cannot show.

Usage: check_msi_tables.py QUENVAR.msi NEXT.msi VERSION
  VERSION is the project's version; NEXT.msi a build of a higher one. Each
  package's quenvar.exe lies beside it.
"""
import filecmp
import os
import struct
import subprocess
import sys
import tempfile

failures = []


def check(ok, what):
    print(("ok: " if ok else "FAILED: ") + what)
    if not ok:
        failures.append(what)


def table(msi, name):
    """The rows of a table as dicts by column name (msiinfo's archive form:
    names, types, keys, then one row a line)."""
    text = subprocess.run(["msiinfo", "export", msi, name], check=True, capture_output=True).stdout
    lines = text.decode("utf-8").replace("\r\n", "\n").split("\n")
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def properties(msi):
    return {row["Property"]: row["Value"] for row in table(msi, "Property")}


def codepage(msi):
    text = subprocess.run(["msiinfo", "export", msi, "_ForceCodepage"], check=True, capture_output=True).stdout
    return text.decode().split()[0]


def version_resource(exe):
    """The file version ("a.b.c.d") and the language (a decimal LANGID, the
    first of VarFileInfo's Translation) of an executable's version resource,
    or None where the resource has no such block."""
    with open(exe, "rb") as f:
        data = f.read()

    def value(key):
        # Each block of a version resource: wLength, wValueLength, wType, the
        # key in UTF-16 with its terminator, padding to 32 bits, the value.
        name = (key + "\0").encode("utf-16-le")
        at = data.find(name)
        return None if at < 6 else at - 6 + (6 + len(name) + 3) // 4 * 4

    fixed, translation = value("VS_VERSION_INFO"), value("Translation")
    if fixed is None or translation is None:
        return None
    signature, _, ms, ls = struct.unpack_from("<4I", data, fixed)
    if signature != 0xFEEF04BD:  # VS_FIXEDFILEINFO's dwSignature
        return None
    version = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
    return version, str(struct.unpack_from("<H", data, translation)[0])


def check_file(msi):
    # Windows Installer compares the File table's Version with the installed
    # file's before RemoveExistingProducts runs; a row without one is an
    # unversioned file, which never replaces a versioned one, so an upgrade
    # would keep neither the old quenvar.exe (removed with the old version)
    # nor the new one.
    beside = os.path.join(os.path.dirname(msi), "quenvar.exe")
    resource = version_resource(beside)
    check(resource is not None, f"{beside} has a version resource")
    if resource is None:
        return
    version, language = resource
    component = {r["Component"]: r for r in table(msi, "Component")}["QuenvarExe"]
    files = {r["File"]: r for r in table(msi, "File")}
    key = files.get(component["KeyPath"], {})
    check((key.get("Version"), key.get("Language")) == (version, language),
          f"the key file quenvar.exe has the version and language of its version resource, {version} and {language} "
          f"(File table: {key.get('Version')!r} and {key.get('Language')!r})")
    # The hash table is for unversioned files only (ICE60 rejects a versioned
    # one there).
    hashed = [r["File_"] for r in table(msi, "MsiFileHash")]
    check(component["KeyPath"] not in hashed, f"the versioned quenvar.exe has no file hash (hashed: {hashed})")


def check_service(msi):
    rows = table(msi, "ServiceInstall")
    check(len(rows) == 1, f"one service is installed (rows: {len(rows)})")
    s = rows[0]
    # The program's own registration: own process, automatic start, errors
    # ignored, no load order group, dependencies, account (so LocalSystem),
    # password or arguments. 0x8000 is Windows Installer's vital flag, which
    # it takes off before registering: a failed registration fails the
    # installation.
    expected = {
        "Name": "Quenvar", "DisplayName": "Quenvar Service", "ServiceType": "16", "StartType": "2",
        "ErrorControl": str(0x8000 | 0), "LoadOrderGroup": "", "Dependencies": "", "StartName": "",
        "Password": "", "Arguments": "", "Component_": "QuenvarExe", "Description": "提供企业信息查询服务",
    }
    differs = {k: (v, s.get(k)) for k, v in expected.items() if s.get(k) != v}
    check(not differs, f"the service is registered as the program registers it (differences: {differs})")
    check(codepage(msi) == "936",
          f"the database code page is 936, in which Windows Installer reads the Chinese description (is {codepage(msi)})")

    # Windows Installer registers the full path of the service component's
    # key file, in quotes, as the image path.
    component = {r["Component"]: r for r in table(msi, "Component")}["QuenvarExe"]
    files = {r["File"]: r for r in table(msi, "File")}
    key = files.get(component["KeyPath"], {})
    check(key.get("FileName") == "quenvar.exe" and key.get("Component_") == "QuenvarExe",
          f"the component's key file, and so the image path, is quenvar.exe (key path {component['KeyPath']})")
    dirs = {r["Directory"]: r for r in table(msi, "Directory")}
    folder = dirs[component["Directory_"]]
    check(folder["DefaultDir"] == "Quenvar" and folder["Directory_Parent"] == "ProgramFiles64Folder",
          f"quenvar.exe goes to %ProgramFiles%\\Quenvar (folder {folder})")
    check(int(component["Attributes"]) & 0x100 != 0, "the component is 64-bit, so ProgramFiles64Folder is Program Files")

    controls = table(msi, "ServiceControl")
    # start at installation; stop at installation and removal; delete at
    # removal; wait for each (Wait 1: up to 30 seconds).
    start, stop, uninstall_stop, uninstall_delete = 0x1, 0x2, 0x20, 0x80
    expected = [{"ServiceControl": "QuenvarServiceControl", "Name": "Quenvar",
                 "Event": str(start | stop | uninstall_stop | uninstall_delete), "Arguments": "", "Wait": "1",
                 "Component_": "QuenvarExe"}]
    check(controls == expected, f"the service is started, stopped with a wait and deleted (rows: {controls})")


def sequence(msi):
    return {r["Action"]: (int(r["Sequence"]), r["Condition"]) for r in table(msi, "InstallExecuteSequence")}


def check_sequence(msi):
    seq = sequence(msi)
    order = ["StopServices", "DeleteServices", "RemoveFiles", "InstallFiles", "InstallServices", "StartServices"]
    numbers = [seq[a][0] for a in order if a in seq]
    check(len(numbers) == len(order) and numbers == sorted(numbers),
          f"the service is stopped and deleted before files are removed or replaced, registered and started after "
          f"({[(a, seq.get(a)) for a in order]})")
    # The old version is removed once the new one is installed, inside the
    # same transaction (InstallExecute runs the script so far, InstallFinalize
    # ends the transaction): its service and file are still in use by the new
    # version then, so they stay. Removed earlier, the old version's
    # DeleteServices would delete the service before the new one registers
    # it again.
    rep, init, finalize = seq["RemoveExistingProducts"][0], seq["InstallInitialize"][0], seq["InstallFinalize"][0]
    execute = seq.get("InstallExecute", (None,))[0]
    in_transaction = [a for a, (n, _) in seq.items() if init < n < finalize and a not in ("InstallExecute", "RemoveExistingProducts")]
    check(execute is not None and all(seq[a][0] < execute for a in in_transaction) and execute < rep < finalize,
          f"an older version is removed after InstallExecute, every other action of the installation before it, and "
          f"before InstallFinalize (InstallExecute {execute}, RemoveExistingProducts {rep}, InstallFinalize {finalize}, "
          f"last other action {max((seq[a][0], a) for a in in_transaction)})")
    check({"RemoveRegistryValues", "WriteRegistryValues"} <= seq.keys(),
          "the Registry table's values are written at installation and removed at removal")
    check(seq["FindRelatedProducts"][0] < seq["LaunchConditions"][0] < rep,
          "the installed versions are found before the launch conditions and the removal")


def check_existing_service_kept(msi):
    # InstallServices configures a service that exists already with the
    # ServiceInstall row, so it runs only where none is registered: the
    # property AppSearch sets from the service's key, when there is one.
    seq = sequence(msi)
    searches = {r["Signature_"]: r for r in table(msi, "RegLocator")}
    hklm, raw, view64 = "2", 2, 0x10
    found = [r["Property"] for r in table(msi, "AppSearch")
             if (searches.get(r["Signature_"], {}).get("Root"), searches.get(r["Signature_"], {}).get("Key"),
                 searches.get(r["Signature_"], {}).get("Name"), searches.get(r["Signature_"], {}).get("Type"))
             == (hklm, r"SYSTEM\CurrentControlSet\Services\Quenvar", "ImagePath", str(raw | view64))]
    check(len(found) == 1, f"AppSearch reads the image path of a registered service Quenvar into a property ({found})")
    if not found:
        return
    check("AppSearch" in seq and seq["AppSearch"][0] < seq["CostInitialize"][0],
          f"AppSearch runs before costing ({seq.get('AppSearch')})")
    check(seq["InstallServices"][1] == f"VersionNT AND NOT {found[0]}",
          f"InstallServices runs only where no service Quenvar is registered ({seq['InstallServices']})")
    check(seq["StopServices"][1] == seq["StartServices"][1] == "VersionNT",
          f"the service is stopped and started at every installation, upgrades included "
          f"({seq['StopServices']}, {seq['StartServices']})")


def check_event_source(msi):
    # The program writes its events under the source "Quenvar", id 1, the
    # text the one insertion string; the message table in quenvar.exe has
    # id 1 = "%1", so the Event Viewer shows the text alone. Per machine
    # (root 2, HKLM), the message file quenvar.exe where the package
    # installs it, expandable (#%: REG_EXPAND_SZ), the types a DWORD (#), and
    # the key deleted with whatever is in it when the component is removed
    # ("-").
    key = r"SYSTEM\CurrentControlSet\Services\EventLog\Application\Quenvar"
    rows = table(msi, "Registry")
    expected = {
        ("2", key, "EventMessageFile", r"#%[INSTALLFOLDER]quenvar.exe", "QuenvarEventSource"),
        ("2", key, "TypesSupported", "#7", "QuenvarEventSource"),
        ("2", key, "-", "", "QuenvarEventSource"),
    }
    actual = {(r["Root"], r["Key"], r["Name"], r["Value"], r["Component_"]) for r in rows}
    check(actual == expected and len(rows) == len(expected),
          f"the event source is registered and removed with its component (rows: {sorted(actual)})")
    exe = {r["Component"]: r for r in table(msi, "Component")}["QuenvarExe"]
    key_file = {r["File"]: r for r in table(msi, "File")}.get(exe["KeyPath"], {})
    check(exe["Directory_"] == "INSTALLFOLDER" and key_file.get("FileName") == "quenvar.exe",
          f"[INSTALLFOLDER]quenvar.exe is the installed quenvar.exe (its component's folder {exe['Directory_']}, "
          f"key file {key_file.get('FileName')})")
    components = {r["Component"]: r for r in table(msi, "Component")}
    component = components.get("QuenvarEventSource", {})
    value_rows = {r["Registry"]: r["Name"] for r in rows}
    registry_key_path, win64 = 0x4, 0x100
    check(value_rows.get(component.get("KeyPath")) == "EventMessageFile"
          and int(component.get("Attributes", "0")) & (registry_key_path | win64) == registry_key_path | win64,
          f"the event source's component is 64-bit (the 64-bit registry) and its key path is EventMessageFile ({component})")
    features = {(r["Feature_"], r["Component_"]) for r in table(msi, "FeatureComponents")}
    check({("Server", "QuenvarExe"), ("Server", "QuenvarEventSource")} <= features,
          f"both components are in the feature (feature components: {sorted(features)})")


def check_upgrade(msi, next_msi, version):
    props = properties(msi)
    next_props = properties(next_msi)
    check(props.get("ProductVersion") == version, f"the package's version is the project's {version}")
    check(props.get("ALLUSERS") == "1", "the installation is per machine (ALLUSERS=1)")
    check(props["UpgradeCode"] == next_props["UpgradeCode"], "every version has the same upgrade code")
    check(props["ProductCode"] != next_props["ProductCode"], "each version has a product code of its own")
    code = props["UpgradeCode"]
    rows = {r["ActionProperty"]: r for r in table(msi, "Upgrade")}
    older = rows.get("WIX_UPGRADE_DETECTED", {})
    include_maximum, only_detect, include_minimum = 0x200, 0x2, 0x100
    check(older.get("UpgradeCode") == code and older.get("VersionMin") == "" and older.get("VersionMax") == version
          and int(older.get("Attributes", "0")) & (include_maximum | only_detect) == 0,
          f"every older version, and not this one, is found for removal ({older})")
    newer = rows.get("WIX_DOWNGRADE_DETECTED", {})
    check(newer.get("UpgradeCode") == code and newer.get("VersionMin") == version
          and int(newer.get("Attributes", "0")) & (include_minimum | only_detect) == only_detect,
          f"a newer version is only detected ({newer})")
    conditions = [r["Condition"] for r in table(msi, "LaunchCondition")]
    check("NOT WIX_DOWNGRADE_DETECTED" in conditions, "a newer version installed stops the installation")
    # Highest version wins: the next version's quenvar.exe replaces this one.
    versions = [tuple(int(n) for n in (r["Version"] or "0").split("."))
                for m in (msi, next_msi) for r in table(m, "File") if r["File"] == "QuenvarExeFile"]
    check(len(versions) == 2 and versions[0] < versions[1],
          f"the next version's quenvar.exe has a higher file version (versions: {versions})")
    codes = [{r["Component"]: r["ComponentId"] for r in table(m, "Component")} for m in (msi, next_msi)]
    check(codes[0] == codes[1] and all(codes[0].values()), f"every version has the same component codes ({codes})")
    secure = props.get("SecureCustomProperties", "").split(";")
    check({"WIX_UPGRADE_DETECTED", "WIX_DOWNGRADE_DETECTED"} <= set(secure),
          "the detected versions reach the per-machine installation (SecureCustomProperties)")


def check_package(msi):
    info = subprocess.run(["msiinfo", "suminfo", msi], check=True, capture_output=True).stdout.decode()
    check("Template: x64;1033" in info, "the package is for 64-bit Windows (Template x64;1033)")
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["msiextract", "-C", out, msi], check=True, capture_output=True)
        # msiextract writes the files under their folder below Program Files.
        packed = os.path.join(out, "Quenvar", "quenvar.exe")
        beside = os.path.join(os.path.dirname(msi), "quenvar.exe")
        check(os.path.isfile(packed) and filecmp.cmp(packed, beside, shallow=False),
              "the package holds the quenvar.exe beside it")


def main():
    msi, next_msi, version = sys.argv[1:4]
    for m in (msi, next_msi):
        if not os.path.isfile(m):
            print(f"FAILED: {m} is missing: build the msi targets in the Windows build")
            return 1
    for m in (msi, next_msi):
        print(f"-- {m}")
        check_service(m)
        check_file(m)
        check_event_source(m)
        check_sequence(m)
        check_existing_service_kept(m)
        check_package(m)
    check_upgrade(msi, next_msi, version)
    print(f"msi tables: {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
