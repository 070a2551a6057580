#!/usr/bin/env python3
"""Checks of the package and of what EDK II's build made of it.

  edk2-check.py sources ROOT EDK2
      Every #include of QuorvelSmm/, Library/ and Include/ resolves to the
      package's Include/, the unit's own folder or MdePkg/Include (nothing
      host-only, no C library header); every unit of QuorvelSmm/ and
      Library/<lib>/ is in its folder's INF; the protocol GUIDs of QuorvelPkg.dec
      are the values the headers define (as the host build uses them).

  edk2-check.py image ROOT EDK2 OUTPUT PCD
      OUTPUT is a build's <TARGET>_GCC/X64 folder, PCD the value of
      Pcd10GbeSupport it was built with. Checks QuorvelSmm.efi (PE32+,
      x86-64, the subsystem of an SMM driver), its .depex, that the linked
      image leaves nothing undefined and holds no C++ symbol, that every
      symbol the package's own objects take from outside comes from a
      library instance the DSC names (no host function, no C++ runtime, no
      compiler helper), and that the 10GbE code is in the image exactly when
      PCD is TRUE. Prints the sizes.

Exit status 1 when a check fails.
"""
import os
import re
import struct
import subprocess
import sys

failures = []


def fail(message):
    failures.append(message)
    print("edk2-check: " + message, file=sys.stderr)


# --- GUIDs --------------------------------------------------------------------

GUID_RE = re.compile(
    r"\{\s*0x([0-9a-fA-F]+)\s*,\s*0x([0-9a-fA-F]+)\s*,\s*0x([0-9a-fA-F]+)\s*,\s*\{\s*"
    + r"\s*,\s*".join([r"0x([0-9a-fA-F]+)"] * 8)
    + r"\s*\}\s*\}"
)


def guid_text(match):
    v = [int(x, 16) for x in match.groups()]
    return "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X" % tuple(v)


def dec_guids(path):
    """Name -> GUID text of the [Guids], [Protocols] and [Ppis] entries of a DEC."""
    names = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    for m in re.finditer(r"\b(g\w+)\s*=\s*(\{[^}]*\{[^}]*\}\s*\})", text):
        g = GUID_RE.search(m.group(2))
        if g:
            names[m.group(1)] = guid_text(g)
    return names


def dec_section_names(path, section):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    m = re.search(r"^\[" + section + r"\](.*?)(?=^\[|\Z)", text, re.M | re.S)
    return set(re.findall(r"^\s*(g\w+)\s*=", m.group(1), re.M)) if m else set()


def check_guids(root):
    before = len(failures)
    dec = os.path.join(root, "QuorvelPkg.dec")
    declared = dec_guids(dec)
    protocols = dec_section_names(dec, "Protocols")
    macros = {}
    for folder, _, files in os.walk(os.path.join(root, "Include")):
        for name in files:
            if name.endswith(".h"):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    text = f.read()
                for m in re.finditer(r"#define\s+(\w+_GUID)\s*\\?\s*(\{[^}]*\{[^}]*\}\s*\})", text):
                    g = GUID_RE.search(m.group(2))
                    if g:
                        macros[m.group(1)] = guid_text(g)
    # The host build's stand-in of the generated code binds each name to a macro.
    with open(os.path.join(root, "Platform", "ModuleLibs", "AutoGen.cpp"), encoding="utf-8") as f:
        bindings = dict(re.findall(r"EFI_GUID\s+(g\w+)\s*=\s*(\w+_GUID)\s*;", f.read()))
    for name, macro in sorted(bindings.items()):
        if macro not in macros:
            continue  # an MdePkg protocol; the firmware build takes it from MdePkg.dec
        if name not in protocols:
            fail("%s (%s, used by the host build) is not a protocol of QuorvelPkg.dec" % (name, macro))
        elif declared[name] != macros[macro]:
            fail("%s is %s in QuorvelPkg.dec but %s (%s) in the headers" % (name, declared[name], macros[macro], macro))
    for name in sorted(protocols - set(bindings)):
        fail("QuorvelPkg.dec declares %s, which the module does not use" % name)
    if len(failures) == before:
        print("protocol GUIDs of QuorvelPkg.dec agree with the headers: %s" % ", ".join(sorted(protocols)))


# --- Includes -----------------------------------------------------------------

def check_includes(root, edk2):
    search = [os.path.join(root, "Include"), os.path.join(edk2, "MdePkg", "Include"),
              os.path.join(edk2, "MdePkg", "Include", "X64")]
    count, before = 0, len(failures)
    for top in ("QuorvelSmm", "Library", "Include"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".c", ".cpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as f:
                    for line_no, line in enumerate(f, 1):
                        m = re.match(r'\s*#\s*include\s*([<"])([^>"]+)[>"]', line)
                        if not m:
                            continue
                        count += 1
                        header = m.group(2)
                        places = ([folder] if m.group(1) == '"' else []) + search
                        if not any(os.path.isfile(os.path.join(p, header)) for p in places):
                            fail("%s:%d includes %s, which is neither the package's, the unit's own nor MdePkg's"
                                 % (os.path.relpath(path, root), line_no, header))
    if len(failures) == before:
        print("includes of QuorvelSmm/, Library/ and Include/: %d, all the package's, the unit's own or MdePkg's" % count)


# --- Image --------------------------------------------------------------------

SUBSYSTEM_BOOT_SERVICE_DRIVER = 11  # what GenFw gives a DXE_SMM_DRIVER


def check_pe(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"MZ":
        fail("%s: no DOS header" % path)
        return None
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        fail("%s: no PE signature" % path)
        return None
    machine, sections, _, _, _, opt_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    subsystem = struct.unpack_from("<H", data, opt + 68)[0]
    if machine != 0x8664:
        fail("%s: machine 0x%04x, not x86-64 (0x8664)" % (path, machine))
    if magic != 0x20B:
        fail("%s: optional header magic 0x%03x, not PE32+ (0x20b)" % (path, magic))
    if subsystem != SUBSYSTEM_BOOT_SERVICE_DRIVER:
        fail("%s: subsystem %d, not %d (the SMM driver's)" % (path, subsystem, SUBSYSTEM_BOOT_SERVICE_DRIVER))
    table = opt + opt_size
    found = []
    for i in range(sections):
        name, vsize = struct.unpack_from("<8sI", data, table + 40 * i)
        found.append((name.rstrip(b"\0").decode("ascii", "replace"), vsize))
    return len(data), found


DEPEX_OPS = {0x03: "AND", 0x04: "OR", 0x05: "NOT", 0x06: "TRUE", 0x07: "FALSE"}


def check_depex(path, names):
    if not os.path.isfile(path):
        fail("%s: missing" % path)
        return ""
    data = open(path, "rb").read()
    stack, i = [], 0
    while i < len(data):
        op = data[i]
        if op == 0x02 and i + 17 <= len(data):  # PUSH GUID
            a, b, c = struct.unpack_from("<IHH", data, i + 1)
            rest = data[i + 9:i + 17]
            text = "%08X-%04X-%04X-%02X%02X-" % (a, b, c, rest[0], rest[1]) + "".join("%02X" % x for x in rest[2:])
            stack.append(names.get(text, text))
            i += 17
        elif op in (0x03, 0x04) and len(stack) >= 2:
            right, left = stack.pop(), stack.pop()
            stack.append("%s %s %s" % (left, DEPEX_OPS[op], right))
            i += 1
        elif op == 0x05 and stack:
            stack.append("NOT (%s)" % stack.pop())
            i += 1
        elif op in (0x06, 0x07):
            stack.append(DEPEX_OPS[op])
            i += 1
        elif op == 0x08 and i == len(data) - 1 and len(stack) == 1:  # END
            return stack[0]
        else:
            break
    fail("%s: not a well-formed dependency expression" % path)
    return ""


CXX_RUNTIME = re.compile(r"^(_Z|__cxa_|__gxx_|_Unwind_|__dso_handle$|__tls_|_GLOBAL__)")
COMPILER_HELPERS = {"memcpy", "memset", "memmove", "memcmp", "__chkstk", "___chkstk_ms", "__stack_chk_fail_local"}
HOST_LIBRARY = {"malloc", "calloc", "realloc", "free", "printf", "fprintf", "snprintf", "vsnprintf", "puts",
                "abort", "exit", "atexit", "strlen", "strcmp", "strcpy", "setjmp", "longjmp", "_setjmp",
                "dlopen", "dlsym", "pthread_mutex_lock"}


def archive_symbols(path):
    """member -> (defined names, undefined names) of an archive, LTO objects included."""
    out = subprocess.run(["gcc-nm", path], capture_output=True, text=True)
    members, current = {}, None
    for line in out.stdout.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            current = members.setdefault(line[:-1], (set(), set()))
            continue
        parts = line.split()
        if current is None or len(parts) < 2:
            continue
        kind, name = parts[-2], parts[-1]
        if kind == "U":
            current[1].add(name)
        elif kind not in ("N", "?"):
            current[0].add(name)
    return members


def check_image(root, edk2, output, pcd):
    module_dir = os.path.join(output, "QuorvelSmm", "QuorvelSmm")
    efi = os.path.join(module_dir, "OUTPUT", "QuorvelSmm.efi")
    names = dec_guids(os.path.join(root, "QuorvelPkg.dec"))
    names.update(dec_guids(os.path.join(edk2, "MdePkg", "MdePkg.dec")))
    by_value = {}
    for name, value in names.items():
        # MdePkg gives SMM protocols a second, MM name; the SMM one is kept.
        if value not in by_value or "Smm" in name:
            by_value[value] = name
    names = by_value

    pe = check_pe(efi) if os.path.isfile(efi) else fail("%s: missing" % efi)
    depex = check_depex(os.path.join(module_dir, "OUTPUT", "QuorvelSmm.depex"), names)

    # The linked image (ELF, before GenFw) with its symbols.
    linked = os.path.join(module_dir, "DEBUG", "QuorvelSmm.debug")
    nm = subprocess.run(["nm", linked], capture_output=True, text=True, check=True).stdout.split("\n")
    undefined = sorted(l.split()[-1] for l in nm if l.split()[:1] == ["U"] or (len(l.split()) == 2 and l.split()[0] == "U"))
    if undefined:
        fail("the linked image leaves undefined: %s" % " ".join(undefined))
    # Global symbols only: a unit's static variables carry C++ names whatever
    # their linkage block, and are nobody else's business.
    cxx = sorted({l.split()[-1] for l in nm
                  if len(l.split()) >= 3 and l.split()[1].isupper() and CXX_RUNTIME.match(l.split()[-1])})
    if cxx:
        fail("the linked image holds C++ symbols (C++ runtime, or a unit without C linkage): %s" % " ".join(cxx))

    # What the package's own objects take from outside them, and who gives it.
    with open(os.path.join(module_dir, "OUTPUT", "static_library_files.lst")) as f:
        archives = [l.strip() for l in f if l.strip()]
    own_defined, own_undefined, providers = set(), set(), {}
    for archive in archives:
        rel = os.path.relpath(archive, output)
        own = rel.startswith("QuorvelSmm" + os.sep) or (
            rel.startswith("Library" + os.sep) and not rel.startswith(os.path.join("Library", "BuildOnly")))
        for member, (defined, used) in archive_symbols(archive).items():
            if own and member != "AutoGen.obj":
                own_defined |= defined
                own_undefined |= used
            else:
                where = "generated AutoGen" if member == "AutoGen.obj" else rel.split(os.sep)[-3]
                for name in defined:
                    providers.setdefault(name, where)
    # Names the package defines in assembly (mContext), which the LTO
    # objects' symbol tables do not show.
    for top in ("QuorvelSmm", "Library"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if name.endswith((".c", ".cpp")):
                    with open(os.path.join(folder, name), encoding="utf-8") as f:
                        own_defined |= set(re.findall(r"\.globl\s+(\w+)", f.read()))
    imports = sorted(own_undefined - own_defined)
    for name in imports:
        if CXX_RUNTIME.match(name):
            fail("the package's code calls the C++ runtime: %s" % name)
        elif name in COMPILER_HELPERS or name in HOST_LIBRARY:
            fail("the package's code calls %s, a host library function or compiler helper" % name)
        elif name not in providers:
            fail("the package's code calls %s, which no library instance of the DSC defines" % name)

    # The 10GbE code is in the image exactly when the setting is TRUE.
    dwarf = subprocess.run(["readelf", "--debug-dump=info", linked], capture_output=True, text=True).stdout
    gbe = [n for n in ("QuorvelInit10GbeRegion", "QuorvelCalc10GbeChecksum")
           if re.search(r": %s\s*$" % n, dwarf, re.M)]
    if pcd == "TRUE" and len(gbe) != 2:
        fail("Pcd10GbeSupport TRUE, but the image lacks the 10GbE code (has: %s)" % (", ".join(gbe) or "none"))
    if pcd == "FALSE" and gbe:
        fail("Pcd10GbeSupport FALSE, but the image holds %s" % ", ".join(gbe))

    if pe:
        size, sections = pe
        print("  QuorvelSmm.efi: %s bytes, PE32+ x86-64, subsystem %d; sections (4 KB aligned): %s"
              % (format(size, ","), SUBSYSTEM_BOOT_SERVICE_DRIVER,
                 ", ".join("%s %s" % (n, format(v, ",")) for n, v in sections)))
    # The linked image's own section sizes, before GenFw aligns them.
    elf = {}
    for line in subprocess.run(["size", "-A", linked], capture_output=True, text=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] in (".text", ".data", ".rodata", ".bss") and parts[1].isdigit():
            elf[parts[0]] = int(parts[1])
    print("  code and data (linked image): %s" % ", ".join("%s %s" % (n, format(v, ",")) for n, v in elf.items()))
    print("  depex: %s" % depex)
    by_provider = {}
    for name in imports:
        by_provider.setdefault(providers.get(name, "?"), []).append(name)
    print("  taken from outside the package's code (%d): %s" % (len(imports), "; ".join(
        "%s: %s" % (p, " ".join(n)) for p, n in sorted(by_provider.items()))))
    print("  10GbE code in the image: %s" % ("yes" if gbe else "no"))


def check_inf_sources(root):
    """Every unit of QuorvelSmm/ and Library/<lib>/ is in the [Sources] of its folder's INF."""
    before = len(failures)
    folders = [os.path.join(root, "QuorvelSmm")] + sorted(
        os.path.join(root, "Library", d) for d in os.listdir(os.path.join(root, "Library")))
    for folder in folders:
        infs = [f for f in os.listdir(folder) if f.endswith(".inf")]
        units = sorted(f for f in os.listdir(folder) if f.endswith((".c", ".cpp", ".h")))
        if len(infs) != 1:
            fail("%s: %d INF files, not one" % (os.path.relpath(folder, root), len(infs)))
            continue
        with open(os.path.join(folder, infs[0]), encoding="utf-8") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        m = re.search(r"^\[Sources[^\]]*\](.*?)(?=^\[|\Z)", text, re.M | re.S)
        listed = set(m.group(1).split()) if m else set()
        for unit in units:
            if unit not in listed:
                fail("%s is not in the [Sources] of %s" % (os.path.relpath(os.path.join(folder, unit), root), infs[0]))
        for unit in sorted(listed - set(units)):
            fail("%s lists %s, which is not there" % (infs[0], unit))
    if len(failures) == before:
        print("INF files: every unit of QuorvelSmm/ and Library/ is in its folder's INF")


def main(argv):
    if len(argv) == 4 and argv[1] == "sources":
        check_includes(argv[2], argv[3])
        check_inf_sources(argv[2])
        check_guids(argv[2])
    elif len(argv) == 6 and argv[1] == "image":
        check_image(argv[2], argv[3], argv[4], argv[5])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
