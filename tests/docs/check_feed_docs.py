#!/usr/bin/env python3
"""The feed is described once, in the code's table (scan/cli/FeedFormat.cpp): fails when the feed
guide's table of fields, the manual page's FEED section, or a record written out in the README, a
guide or the manual names a field the table does not give that record.

  check_feed_docs.py SOURCE_DIR DOCS_TOOL MAN_PAGE
"""
import glob
import os
import re
import subprocess
import sys

BEGIN = "<!-- feed-fields: the rows below are checked against scan/cli/FeedFormat.cpp -->"
END = "<!-- /feed-fields -->"
# A record written out: {"event":"match", ... } (with or without spaces after the colons).
RECORD = re.compile(r'\{\s*"event"\s*:\s*"([a-z]+)"([^{}]*(?:\{[^{}]*\}[^{}]*)*)\}')
KEY = re.compile(r'"([A-Za-z_0-9]+)"\s*:')


def table(docs_tool):
    rows = subprocess.run([docs_tool, "feed", "-"], check=True, stdout=subprocess.PIPE).stdout
    fields = {}
    for line in rows.decode().splitlines():
        cells = [cell.strip().strip("`") for cell in line.strip("|").split("|")]
        fields.setdefault(cells[0], set()).add(cells[1])
    return rows.decode(), fields


def main():
    source, docs_tool, man_page = sys.argv[1:4]
    rows, fields = table(docs_tool)
    faults = []

    guide = os.path.join(source, "docs/guide/feed.md")
    with open(guide, encoding="utf-8") as text:
        body = text.read()
    if BEGIN not in body or END not in body:
        faults.append("%s: no table of fields between %s and %s" % (guide, BEGIN, END))
    else:
        block = body.split(BEGIN, 1)[1].split(END, 1)[0]
        lines = [line for line in block.strip().splitlines()[2:]]  # past the head and the rule
        if "\n".join(lines) + "\n" != rows:
            faults.append("%s: the table of fields is not the code's; it should read:\n%s" % (
                guide, rows))

    with open(man_page, encoding="utf-8") as text:
        man = text.read().replace("\\-", "-").replace("\\e", "\\")
    feed = man.split(".SH FEED", 1)[1].split(".SH ", 1)[0] if ".SH FEED" in man else ""
    for record, names in fields.items():
        for name in names:
            if not re.search(r"^\.B %s( \(sometimes\))?$" % re.escape(name), feed, re.M):
                faults.append("%s: FEED does not give %s's field %s" % (man_page, record, name))

    texts = [os.path.join(source, "README.md")] + sorted(
        glob.glob(os.path.join(source, "docs/guide/*.md")))
    for path in texts + [man_page]:
        with open(path, encoding="utf-8") as text:
            body = text.read().replace('\\"', '"')
        if path == man_page:
            body = man
        for found in RECORD.finditer(body):
            record = found.group(1)
            if record not in fields:
                faults.append("%s: a record of the kind %r, which the feed has not" % (
                    path, record))
                continue
            known = fields[record] | fields["every"]
            # Only the record's own keys: those of an object inside it (process) are its value's.
            own = re.sub(r"\{[^{}]*\}", "", found.group(2))
            for key in KEY.findall(own):
                if key not in known:
                    faults.append("%s: %s gives a %s record the field %r, which it has not" % (
                        path, found.group(0)[:60], record, key))
    for fault in faults:
        print(fault)
    if not faults:
        print("the feed guide, the manual and the README agree with the code's table")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
