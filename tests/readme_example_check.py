"""The README's C example is examples/read_bus.c, byte for byte (the tests build and run that file)."""
import sys

readme, example = (open(path, encoding="utf-8").read() for path in sys.argv[1:3])
block = "```c\n" + example + "```"
if block not in readme:
    sys.exit("README.md does not show examples/read_bus.c as it is: update the C example in the README")
print("README's C example matches examples/read_bus.c")
