"""Writes voicebus/_layout.py: the C header's constants and the ctypes layout of its structs.

The header (lib/include/voicebus.h.in) is the one place the error codes, flags and structs are
written down; this turns each `VOICEBUS_NAME = value` of its enums, and each integer
`#define VOICEBUS_NAME value`, into a Python constant NAME, and each
`typedef struct ... { ... } name;` into a ctypes field list. A test runs it and compares its
output with the committed file, so the two never disagree.

    python3 python/generate_layout.py            # prints the file
    python3 python/generate_layout.py --write    # rewrites voicebus/_layout.py
"""

import os
import re
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.path.join(HERE, "..", "lib", "include", "voicebus.h.in")
TARGET = os.path.join(HERE, "voicebus", "_layout.py")
CTYPES = {"double": "c_double", "int": "c_int", "long": "c_long", "uint32_t": "c_uint32", "uint64_t": "c_uint64",
          "int64_t": "c_int64"}
STRUCTS = ("voicebus_stats", "voicebus_bus_info", "voicebus_clock")


def constants(header_text: str) -> list:
    """(name without the VOICEBUS_ prefix, value) for every integer constant, in header order."""
    found = []
    for m in re.finditer(r"^#define\s+VOICEBUS_(\w+)\s+(-?\d+)\s*$|\benum\s*\{(.*?)\}\s*;", header_text, re.S | re.M):
        if m.group(1) is not None:
            found.append((m.group(1), int(m.group(2))))
            continue
        body = re.sub(r"/\*.*?\*/", "", m.group(3), flags=re.S)
        for entry in filter(None, (e.strip() for e in body.split(","))):
            e = re.fullmatch(r"VOICEBUS_(\w+)\s*=\s*(-?\d+)", entry)
            if e is None:
                raise SystemExit(f"can't read the enum entry {entry!r}")
            found.append((e.group(1), int(e.group(2))))
    return found


def generate(header_text: str) -> str:
    values = constants(header_text)
    names = textwrap.wrap(", ".join(f'"{name}"' for name, _ in values), 100)
    out = ['"""The C header\'s constants and structs\' layouts, generated from voicebus.h by generate_layout.py: do not edit."""',
           "", "import ctypes", "", "# The constants, for the package to export.",
           "__all__ = [" + "\n           ".join(names) + "]", ""]
    out += [f"{name} = {value}" for name, value in values]
    out.append("")
    for name in STRUCTS:
        body = re.search(r"typedef struct %s\s*\{(.*?)\}\s*%s;" % (name, name), header_text, re.S)
        if body is None:
            raise SystemExit(f"{name} not found in the header")
        fields = []
        for line in re.sub(r"/\*.*?\*/", "", body.group(1), flags=re.S).splitlines():
            line = line.strip()
            if not line:
                continue
            m = re.fullmatch(r"(\w+)\s+(\w+(?:\s*,\s*\w+)*)\s*;", line)
            if m is None or m.group(1) not in CTYPES:
                raise SystemExit(f"{name}: can't read the field line {line!r}")
            for field in re.split(r"\s*,\s*", m.group(2)):
                fields.append(f'("{field}", ctypes.{CTYPES[m.group(1)]})')
        class_name = "".join(part.capitalize() for part in name.split("_"))
        out += ["", f"class {class_name}(ctypes.Structure):",
                "    _fields_ = [" + (",\n                ".join(fields)) + "]", ""]
    return "\n".join(out).rstrip() + "\n"


def main() -> None:
    with open(HEADER, encoding="utf-8") as f:
        text = generate(f.read())
    if "--write" in sys.argv:
        with open(TARGET, "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
