"""Writes voicebus/_layout.py: the ctypes layout of the C structs, taken from the C header.

The header (lib/include/voicebus.h.in) is the one place the structs are written down; this
turns each `typedef struct ... { ... } name;` into a ctypes field list. A test runs it and
compares its output with the committed file, so the two never disagree.

    python3 python/generate_layout.py            # prints the file
    python3 python/generate_layout.py --write    # rewrites voicebus/_layout.py
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.path.join(HERE, "..", "lib", "include", "voicebus.h.in")
TARGET = os.path.join(HERE, "voicebus", "_layout.py")
CTYPES = {"double": "c_double", "int": "c_int", "long": "c_long", "uint32_t": "c_uint32", "uint64_t": "c_uint64",
          "int64_t": "c_int64"}
STRUCTS = ("voicebus_stats", "voicebus_bus_info")


def generate(header_text: str) -> str:
    out = ['"""The C structs\' layouts, generated from voicebus.h by generate_layout.py: do not edit."""',
           "", "import ctypes", ""]
    for name in STRUCTS:
        body = re.search(r"typedef struct %s\s*\{(.*?)\}\s*%s;" % (name, name), header_text, re.S)
        if body is None:
            raise SystemExit(f"{name} not found in the header")
        fields = []
        for line in body.group(1).splitlines():
            line = re.sub(r"/\*.*?\*/", "", line).strip()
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
