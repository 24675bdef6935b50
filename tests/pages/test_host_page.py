#!/usr/bin/env python3
"""The page of one host (vulfix-scan --report), as a reader opens it: made from the feed a real
watch wrote while files were made, renamed, replaced and removed under it (among them names and
rule texts that are HTML and script), and from an export of the journal that carried the same
records, then loaded in headless Chromium: no console error, no exception, no script run, and
every figure it shows equal to what the records say, rebuilt here as a consumer rebuilds them.

    test_host_page.py --scan BUILD/vulfix-scan --scratch DIR

Exits 77 (skipped) where no chromium is installed, unless VULFIX_TEST_REQUIRE_BROWSER=1.
"""
import argparse
import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import headless  # noqa: E402

PATIENCE = 60  # seconds for the watch to write what it was made to


def raw(record, name):
    if name in record:
        return record[name].encode("utf-8", "surrogateescape")
    if name + "_base64" in record:
        return base64.b64decode(record[name + "_base64"])
    return None


def escaped(data):
    """A path or rule as a text record of a scan writes it."""
    out = bytearray()
    i = 0
    while i < len(data):
        b = data[i]
        if b == 0xC2 and i + 1 < len(data) and 0x80 <= data[i + 1] <= 0x9F:
            out += b"\\xc2\\x%02x" % data[i + 1]
            i += 2
            continue
        if b == 0x5C:
            out += b"\\\\"
        elif b == 0x09:
            out += b"\\t"
        elif b == 0x0A:
            out += b"\\n"
        elif b == 0x0D:
            out += b"\\r"
        elif b < 0x20 or b == 0x7F:
            out += b"\\x%02x" % b
        else:
            out.append(b)
        i += 1
    return bytes(out)


def rebuild(lines):
    """What a consumer holds after the records of `lines`: the live set, the last sync and
    whether it agreed and nothing came since, the records and the gaps."""
    view = {"live": {}, "sync": None, "agrees": False, "since": False, "records": 0, "gaps": 0}
    last = None
    state = False
    for line in lines:
        record = json.loads(line)
        if "event" not in record:
            continue
        view["records"] += 1
        event = record["event"]
        if event == "start":
            view.update(live={}, sync=None, agrees=False, since=False)
            last = 0
            state = record.get("snapshot", False)
            continue
        if last is not None and record["seq"] != last + 1:
            view["gaps"] += 1
        last = record["seq"]
        if event == "sync":
            digest = hashlib.sha256(b"".join(
                escaped(path) + b"\t" + escaped(rule) + b"\n"
                for path, rule in sorted(view["live"].items()))).hexdigest()
            view["sync"] = record["live"]
            view["agrees"] = record["live"] == len(view["live"]) and record["sha256"] == digest
            view["since"] = False
            state = False
        elif event == "snapshot":
            view["live"] = {}
            state = True
        elif event == "match":
            view["live"][raw(record, "path")] = raw(record, "rule")
            view["since"] = view["sync"] is not None
        elif event == "clear":
            view["live"].pop(raw(record, "path"), None)
            view["since"] = view["sync"] is not None
    return view


# What the page shows, read from its DOM.
FIGURES = ("JSON.stringify(Object.fromEntries([...document.querySelectorAll('[data-figure]')]"
           ".map(e => [e.dataset.figure, e.textContent])))")
RULES = ("JSON.stringify(Object.fromEntries([...document.querySelectorAll('[data-rule-count]')]"
         ".map(e => [e.dataset.ruleCount, e.textContent])))")
# Whether anything the names held ran or was made an element: none of it may.
INJECTED = "document.querySelectorAll('img, script, iframe').length + (window.injected ? 100 : 0)"


def check_page(scan, scratch, sources, expected, name):
    page_file = os.path.join(scratch, name + ".html")
    with open(page_file, "wb") as out:
        made = subprocess.run([scan] + ["--report=" + source for source in sources], stdout=out,
                              stderr=subprocess.PIPE, timeout=PATIENCE)
    faults = []
    if made.returncode != 0:
        return ["%s: --report exited %d: %s" % (name, made.returncode, made.stderr.decode())]
    page = headless.open_page("file://" + page_file, [FIGURES, RULES, INJECTED])
    faults += ["%s: %s" % (name, error) for error in page.errors]
    figures = json.loads(page.values[0] or "{}")
    rules = json.loads(page.values[1] or "{}")
    want = {
        "live": str(len(expected["live"])),
        "in-step": "yes" if expected["sync"] is not None and expected["agrees"] and
                   not expected["since"] else "no",
        "sync-live": str(expected["sync"]) if expected["sync"] is not None else "",
        "records": str(expected["records"]),
        "gaps": str(expected["gaps"]),
    }
    for key, value in want.items():
        if figures.get(key) != value:
            faults.append("%s: the page shows %s %r, the records say %r" % (
                name, key, figures.get(key), value))
    counts = {}
    for rule in expected["live"].values():
        digest = hashlib.sha256(rule).hexdigest()
        counts[digest] = counts.get(digest, 0) + 1
    if rules != {digest: str(count) for digest, count in counts.items()}:
        faults.append("%s: matches by rule %r, the records say %r" % (name, rules, counts))
    if page.values[2] != 0:
        faults.append("%s: what a name held was made into the page (%r)" % (name, page.values[2]))
    return faults


def wait_for(predicate, what):
    deadline = time.monotonic() + PATIENCE
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.01)  # polled: the watch's writes come when they come


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scan", required=True)
    parser.add_argument("--scratch", required=True)
    args = parser.parse_args()
    if headless.chromium() is None:
        print("no chromium: install Debian's chromium (tools/install-deps --tests)")
        return 1 if os.environ.get("VULFIX_TEST_REQUIRE_BROWSER") == "1" else 77
    scratch = os.path.abspath(args.scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    tree = os.path.join(scratch, "tree")
    os.makedirs(os.path.join(tree, "etc", "ssh"))
    rules = os.path.join(scratch, "rules.json")
    with open(rules, "w") as out:
        json.dump({"sshd_config": "ssh daemon",
                   "a.conf": "a </td></table><script>window.injected=1;console.error('ran')"
                             "</script> rule",
                   "key.pem": "private <b>key</b>",
                   "<img src=x onerror=console.error(1)>": "<img src=x onerror=injected=1>"},
                  out)
    for name in ("etc/ssh/sshd_config", "etc/a.conf", "etc/key.pem"):
        with open(os.path.join(tree, name), "w") as out:
            out.write("x\n")
    feed = os.path.join(scratch, "feed.jsonl")
    watch = subprocess.Popen([args.scan, "--watch", "--json", "--feed=" + feed, rules, tree],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def records():
        try:
            with open(feed, "rb") as text:
                data = text.read().decode("utf-8", "surrogateescape")
            # The watch may be writing its last line as it is read: only whole lines count.
            return [line for line in data[:data.rfind("\n") + 1].splitlines() if line]
        except FileNotFoundError:
            return []

    def count(event):
        return sum(1 for line in records() if json.loads(line).get("event") == event)

    try:
        wait_for(lambda: count("sync") == 1, "the first sync")
        made = count("match")
        # A match whose path is markup, one renamed away, one replaced, one removed, one not UTF-8.
        with open(os.path.join(tree, "etc", "<img src=x onerror=console.error(1)>"), "w"):
            pass
        odd = os.path.join(tree.encode(), b"\xff\x01")
        os.mkdir(odd)
        with open(os.path.join(odd, b"sshd_config"), "w"):
            pass
        os.rename(os.path.join(tree, "etc", "a.conf"), os.path.join(tree, "etc", "b.txt"))
        with open(os.path.join(tree, "new_config"), "w") as out:
            out.write("y\n")
        os.rename(os.path.join(tree, "new_config"), os.path.join(tree, "etc", "ssh",
                                                                 "sshd_config"))
        os.unlink(os.path.join(tree, "etc", "key.pem"))
        wait_for(lambda: count("match") >= made + 2 and count("clear") >= 2, "the changes")
        watch.send_signal(signal.SIGTERM)
        watch.wait(timeout=PATIENCE)
    finally:
        if watch.poll() is None:
            watch.kill()
            watch.wait()
    lines = records()
    expected = rebuild(lines)
    faults = check_page(args.scan, scratch, [feed], expected, "feed")
    # The same records as the journal carried them, exported with journalctl -o json: MESSAGE a
    # string, or, for an entry that is not UTF-8 text, its bytes as an array of numbers.
    export = os.path.join(scratch, "export.json")
    with open(export, "w") as out:
        for line in lines:
            data = line.encode("utf-8", "surrogateescape")
            try:
                message = data.decode("utf-8")
            except UnicodeDecodeError:
                message = list(data)
            out.write(json.dumps({"__CURSOR": "s=0", "_HOSTNAME": "h", "MESSAGE": message,
                                  "SYSLOG_IDENTIFIER": "vulfix-scan"}) + "\n")
    faults += check_page(args.scan, scratch, [export], expected, "journal export")
    for fault in faults:
        print("FAIL", fault)
    print("%d passed, %d failed" % (2 - min(2, len({f.split(":")[0] for f in faults})),
                                    len({f.split(":")[0] for f in faults})))
    if not faults:
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
