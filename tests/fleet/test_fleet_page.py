#!/usr/bin/env python3
"""The fleet's page (fleet/page.sql: vulfix.page()) made by the read-only role from a store fed
as the collector feeds it, then opened in headless Chromium: no console error, nothing any host
sent made into markup or script, and every figure it shows what the views say. Its hosts: one in
step, one behind (a match since its sync), one stale (its last sync long ago: its times set back
in the store, as a clock would have them), two peers claiming one machine (a cloned image), and
rule texts and paths that are HTML.

  test_fleet_page.py

Exit 77 (skipped) where PostgreSQL 15 or chromium cannot run here, unless
VULFIX_TEST_REQUIRE_FLEET=1 or VULFIX_TEST_REQUIRE_BROWSER=1 makes that a failure.
"""
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "pages"))
import headless  # noqa: E402
import store  # noqa: E402
from test_store import Watch, ingest_sql  # noqa: E402

PAGE_SQL = os.path.join(HERE, "..", "..", "fleet", "page.sql")
FIGURES = ("JSON.stringify(Object.fromEntries([...document.querySelectorAll('[data-figure]')]"
           ".map(e => [e.dataset.figure, e.textContent])))")
RULES = ("JSON.stringify([...document.querySelectorAll('[data-rule-files]')].map(e => "
         "[e.dataset.ruleFiles, e.textContent, document.querySelector("
         "'[data-rule-hosts=\"' + e.dataset.ruleFiles + '\"]').textContent]))")
INJECTED = "document.querySelectorAll('img, script, iframe').length + (window.injected ? 100 : 0)"


def main():
    if headless.chromium() is None:
        print("no chromium: install Debian's chromium (tools/install-deps --tests)")
        return 1 if os.environ.get("VULFIX_TEST_REQUIRE_BROWSER") == "1" else 77
    try:
        db = store.Store()
    except store.Unavailable as why:
        print("skipped: %s" % why)
        return 1 if os.environ.get("VULFIX_TEST_REQUIRE_FLEET") == "1" else 77
    faults = []
    try:
        db.sql_file(PAGE_SQL)
        markup = b"<img src=x onerror=window.injected=1>"
        hosts = {
            "host-a": Watch("a" * 32, host="host-a"),
            "host-b": Watch("b" * 32, host="host-b"),
            "host-c": Watch("c" * 32, host="host-c"),
            "host-d": Watch("d" * 32, host="host-d"),     # a clone of host-d's image:
            "host-d2": Watch("d" * 32, host="host-d2"),   # the same machine id, enrolled again
        }
        for port, (peer, watch) in enumerate(sorted(hosts.items()), 2600):
            db.sql("INSERT INTO vulfix.enrolled (peer, machine, port) VALUES (%s, %s, %d)" % (
                store.quote(peer), store.quote(watch.machine), port))
        rules = [b"ssh daemon", b"<script>window.injected=1</script> rule", b"\xff not UTF-8"]
        calls = []
        for number, (peer, watch) in enumerate(sorted(hosts.items())):
            for n in range(number + 2):
                watch.live[b"/srv/" + markup + b"%d" % n] = rules[n % len(rules)]
            for record in watch.start():
                calls.append((peer, watch.envelope(record)))
        calls.append(("host-b", hosts["host-b"].envelope(hosts["host-b"].match(b"/srv/new",
                                                                              rules[0]))))
        db.sql(ingest_sql(calls))
        # host-c's last sync and records came an hour ago, past twice the sync interval.
        db.sql("UPDATE vulfix.feeds SET sync_stored = sync_stored - interval '1 hour',"
               " created = created - interval '1 hour' WHERE peer = 'host-c';"
               "UPDATE vulfix.seen SET stored = stored - interval '1 hour' WHERE feed IN"
               " (SELECT feed FROM vulfix.feeds WHERE peer = 'host-c')")
        db.sql("GRANT vulfix_read TO postgres")  # nothing else: the page is the read role's
        db.sql("CREATE ROLE reader LOGIN IN ROLE vulfix_read")
        page = "".join(row[0] for row in db.sql("SELECT vulfix.page()", role="reader"))
        states = dict(db.sql("SELECT state, count(*) FROM vulfix.health GROUP BY state",
                             role="reader"))
        want = {
            "feeds": str(sum(int(n) for n in states.values())),
            "in_step": states.get("in_step", "0"),
            "behind": states.get("behind", "0"),
            "out_of_step": states.get("out_of_step", "0"),
            "needs_snapshot": states.get("needs_snapshot", "0"),
            "stale": states.get("stale", "0"),
            "conflicts": db.sql("SELECT count(DISTINCT (kind, machine)) FROM vulfix.conflicts",
                                role="reader")[0][0],
            "files": db.sql("SELECT count(*) FROM vulfix.matches")[0][0],
            "plotted": db.sql("SELECT count(*) FROM vulfix.matches WHERE time IS NOT NULL")[0][0],
        }
        # What the store was made to hold: the page must show it so, as the views do.
        expected = {"in_step": "3", "behind": "1", "stale": "1", "conflicts": "1"}
        for key, value in expected.items():
            if want[key] != value:
                faults.append("the views say %s %s, the test made %s" % (key, want[key], value))
        by_rule = {row[0]: (row[1], row[2]) for row in db.sql(
            "SELECT coalesce(rule_sha256, encode(sha256(rule_bytes), 'hex')), count(*),"
            " count(DISTINCT feed) FROM vulfix.matches GROUP BY 1")}
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "fleet.html")
            with open(path, "w", encoding="utf-8") as out:
                out.write(page)
            shown = headless.open_page("file://" + path, [FIGURES, RULES, INJECTED])
        faults += shown.errors
        figures = json.loads(shown.values[0] or "{}")
        for key, value in want.items():
            if figures.get(key) != value:
                faults.append("the page shows %s %r, the views say %r" % (key, figures.get(key),
                                                                         value))
        rows = {digest: (files, hosts_) for digest, files, hosts_ in json.loads(
            shown.values[1] or "[]")}
        if rows != by_rule:
            faults.append("matches by rule: the page shows %r, the store holds %r" % (rows,
                                                                                    by_rule))
        if shown.values[2] != 0:
            faults.append("what a host sent was made into the page (%r)" % shown.values[2])
    finally:
        db.close()
    for fault in faults:
        print("FAIL", fault)
    print("%d passed, %d failed" % (0 if faults else 1, 1 if faults else 0))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
