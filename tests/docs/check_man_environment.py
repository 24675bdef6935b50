#!/usr/bin/env python3
"""Every variable of the environment that vulfix-scan reads (a getenv() call in scan/, ovkhost/
or src/) is told in the manual page's ENVIRONMENT section, and nothing else is.

  check_man_environment.py SOURCE_DIR MAN_PAGE
"""
import glob
import os
import re
import sys


def main():
    source, man_page = sys.argv[1:3]
    read = set()
    for folder in ("scan", "ovkhost", "src"):
        for path in glob.glob(os.path.join(source, folder, "**", "*.cpp"), recursive=True):
            with open(path, encoding="utf-8") as text:
                read |= set(re.findall(r'getenv\("([A-Z_0-9]+)"\)', text.read()))
    with open(man_page, encoding="utf-8") as text:
        man = text.read()
    section = man.split(".SH ENVIRONMENT\n", 1)[1].split("\n.SH ", 1)[0] if (
        ".SH ENVIRONMENT\n" in man) else ""
    told = set(re.findall(r"^\.B ([A-Z_0-9]+)$", section, re.M))
    for name in sorted(read - told):
        print("%s: ENVIRONMENT does not tell %s, which the program reads" % (man_page, name))
    for name in sorted(told - read):
        print("%s: ENVIRONMENT tells %s, which the program does not read" % (man_page, name))
    if read == told:
        print("the manual tells the %d variables the program reads" % len(read))
    return 0 if read == told else 1


if __name__ == "__main__":
    sys.exit(main())
