#!/usr/bin/env python3
"""Reads the resources of a built launcher.exe back from its PE file and checks them.

    launcher_resources_check.py LAUNCHER.exe VERSION COMPANY PRODUCT

Walks the PE resource directory itself (no Windows API, no resource compiler): the icon group
and its images, the version information (fixed part and strings) against the configured
values, and the application manifest's settings. Exits 1 naming every failed check.
"""
import struct
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def read_resources(data):
    """{(type, name): bytes} of every resource (first language of each)."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        raise ValueError("not a PE32+ file")
    rsrc_rva = struct.unpack_from("<I", data, optional + 112 + 2 * 8)[0]
    table = optional + optional_size

    def offset_of(rva):
        for i in range(sections):
            _, vsize, vaddr, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rawptr + rva - vaddr
        raise ValueError(f"RVA {rva:#x} is in no section")

    base = offset_of(rsrc_rva)

    def entries(directory):
        named, ids = struct.unpack_from("<HH", data, base + directory + 12)
        for i in range(named + ids):
            ident, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * i)
            if ident & 0x80000000:
                length = struct.unpack_from("<H", data, base + (ident & 0x7FFFFFFF))[0]
                start = base + (ident & 0x7FFFFFFF) + 2
                ident = data[start:start + 2 * length].decode("utf-16-le")
            yield ident, target

    found = {}
    for kind, names in entries(0):
        for name, languages in entries(names & 0x7FFFFFFF):
            _, leaf = next(entries(languages & 0x7FFFFFFF))
            rva, size = struct.unpack_from("<II", data, base + leaf)
            found[(kind, name)] = data[offset_of(rva):offset_of(rva) + size]
    return found


def version_node(block, at):
    """One node of a version block: (key, value bytes, children, offset past the node)."""
    length, value_length, is_text = struct.unpack_from("<HHH", block, at)
    key_end = at + 6
    while block[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = block[at + 6:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value = block[value_at:value_at + (2 * value_length if is_text else value_length)]
    children, child = [], (value_at + len(value) + 3) & ~3
    while child < at + length:
        node = version_node(block, child)
        children.append(node)
        child = (node[3] + 3) & ~3
    return key, value, children, at + length


def version_strings(block):
    """The fixed file version and the StringFileInfo values of a VS_VERSIONINFO block."""
    key, fixed_info, children, _ = version_node(block, 0)
    signature, _, ms, ls = struct.unpack_from("<IIII", fixed_info, 0)
    if key != "VS_VERSION_INFO" or signature != 0xFEEF04BD:
        raise ValueError("no VS_VERSION_INFO with a VS_FIXEDFILEINFO")
    strings = {}
    for name, _, tables, _ in children:
        if name == "StringFileInfo":
            for _, _, values, _ in tables:
                for value_key, text, _, _ in values:
                    strings[value_key] = text.decode("utf-16-le").rstrip("\0")
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF), strings


def main():
    exe, version, company, product = sys.argv[1:5]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    resources = read_resources(open(exe, "rb").read())

    # Icon: one group whose entries all point at icon images that are there.
    groups = [data for (kind, _), data in resources.items() if kind == RT_GROUP_ICON]
    check(len(groups) == 1, f"one icon group (found {len(groups)})")
    if groups:
        count = struct.unpack_from("<H", groups[0], 4)[0]
        sizes = set()
        for i in range(count):
            width, _, _, _, _, bits, size, ident = struct.unpack_from("<BBBBHHIH", groups[0], 6 + 14 * i)
            sizes.add(width or 256)
            image = resources.get((RT_ICON, ident), b"")
            check(len(image) == size, f"icon image {ident} of {size} bytes")
            check(bits == 32, f"icon image {ident} has 32 bits per pixel")
        check({16, 32, 48, 256} <= sizes, f"icon sizes 16, 32, 48 and 256 (found {sorted(sizes)})")

    # Version information.
    block = resources.get((RT_VERSION, 1))
    check(block is not None, "version information")
    if block is not None:
        fixed, strings = version_strings(block)
        parts = tuple(int(p) for p in version.split(".")) + (0,) * (4 - version.count(".") - 1)
        check(fixed == parts, f"fixed file version {parts} (found {fixed})")
        expected = {"CompanyName": company, "ProductName": product,
                    "FileDescription": f"{product} launcher", "FileVersion": version,
                    "ProductVersion": version, "OriginalFilename": "launcher.exe"}
        for key, value in expected.items():
            check(strings.get(key) == value, f"{key} {value!r} (found {strings.get(key)!r})")

    # Application manifest, the one the loader reads (ID 1).
    manifest = resources.get((RT_MANIFEST, 1))
    check(manifest is not None, "application manifest with ID 1")
    if manifest is not None:
        root = ET.fromstring(manifest)

        def texts(local_name):
            return [e for e in root.iter() if e.tag.rsplit("}", 1)[-1] == local_name]

        levels = [e.get("level") for e in texts("requestedExecutionLevel")]
        check(levels == ["asInvoker"], f"execution level asInvoker (found {levels})")
        os_ids = {e.get("Id") for e in texts("supportedOS")}
        check("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}" in os_ids, "supported OS Windows 10/11")
        check([e.text for e in texts("longPathAware")] == ["true"], "longPathAware true")
        check([e.text for e in texts("dpiAwareness")] == ["PerMonitorV2"],
              "per-monitor DPI awareness (PerMonitorV2)")
        check([e.text for e in texts("dpiAware")] == ["true/pm"], "per-monitor dpiAware fallback")
        controls = [(e.get("name"), e.get("version")) for e in texts("assemblyIdentity")]
        check(("Microsoft.Windows.Common-Controls", "6.0.0.0") in controls, "common controls v6")

    for failure in failures:
        print(f"{exe}: missing or wrong: {failure}", file=sys.stderr)
    if not failures:
        print(f"launcher_resources_check: icon, version {version} and manifest present")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
