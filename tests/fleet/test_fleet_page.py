#!/usr/bin/env python3
"""The fleet's page (fleet/page.sql: vulfix.page()) made by the read-only role from a store fed
as the collector feeds it, then opened in headless Chromium: no console error, nothing any host
sent made into markup or script, and every figure it shows what the views say. Its hosts: one in
step, one behind (a match since its sync), one stale (its last sync long ago: its times set back
in the store, as a clock would have them), two peers claiming one machine (a cloned image), and
rule texts and paths that are HTML. Their change records, fed as the watches write them: named
writers, an unnamed one, none (inotify), a path not UTF-8, a rename, a change while stopped, and
times outside the plot's window (a month and more ago, a host's clock days ahead); the page's
change rows and its bars of changes by the hour must be the view's.

  test_fleet_page.py

Exit 77 (skipped) where PostgreSQL 15 or chromium cannot run here, unless
VULFIX_TEST_REQUIRE_FLEET=1 or VULFIX_TEST_REQUIRE_BROWSER=1 makes that a failure.
"""
import base64
import datetime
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
CHANGES = ("JSON.stringify([...document.querySelectorAll('tr[data-change]')]"
           ".map(r => [...r.cells].map(c => c.textContent)))")
PLOT = ("JSON.stringify(Object.fromEntries([...document.querySelectorAll('[data-changes-hour]')]"
        ".map(e => [e.dataset.changesHour, e.dataset.changes])))")
INJECTED = "document.querySelectorAll('img, script, iframe').length + (window.injected ? 100 : 0)"


def rfc3339(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (moment.microsecond // 1000)


def who(process):
    """Who made a change, as the page names the writer of a record's "process"."""
    if process is None:
        return ""
    if process.get("known") is False:
        return "unknown (%s), pid %s" % (process["reason"], process["pid"])
    out = process.get("user") or "uid %s" % process["uid"]
    if "login_uid" in process:
        out += " (login %s)" % (process.get("login_user") or "uid %s" % process["login_uid"])
    out += ", pid %s" % process["pid"]
    return out + (", %s" % process["exe"] if "exe" in process else "")


def change_row(time, peer, hostname, path, path_base64, reason, found, old_path, process):
    """A change of the view (psql's rows: NULL is empty) as the page's row shows it."""
    if not path:
        path = "(not UTF-8, base64 %s)" % path_base64
    reason += " (%s)" % found if found else ""
    reason += ", from %s" % old_path if old_path else ""
    return [time, peer, hostname, path, reason, who(json.loads(process) if process else None)]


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
        # The change records: (peer, path, reason, its other fields, its writer, how long ago
        # by the host's clock). Inside the plot's window but for the last two.
        now = datetime.datetime.now(datetime.timezone.utc)
        hour = datetime.timedelta(hours=1)
        changes = [
            ("host-a", b"/srv/" + markup + b"0", "modified", {},
             {"pid": 42, "uid": 1000, "user": "alice", "gid": 1000, "group": "alice",
              "login_uid": 1001, "login_user": "bob", "session": 3,
              "exe": "/tmp/<script>window.injected=1</script>"}, 0 * hour),
            ("host-a", b"/srv/" + markup + b"0", "attributes", {},
             {"pid": 7, "known": False, "reason": "ended"}, hour),
            ("host-a", b"/srv/\xff<b>x", "replaced", {}, None, 5 * hour),
            ("host-b", b"/srv/new", "renamed", {"old_path": "/srv/<i>old</i>"},
             {"pid": 9, "uid": 0, "gid": 0, "exe": "/usr/bin/mv"},
             5 * hour + datetime.timedelta(seconds=3)),
            ("host-b", b"/srv/" + markup + b"1", "modified", {},
             {"pid": 11, "uid": 1002, "user": "carol", "gid": 1002, "exe": "/usr/bin/vi"},
             hour + datetime.timedelta(seconds=2)),
            ("host-d", b"/srv/" + markup + b"2", "while stopped", {"found": "modified"}, None,
             30 * hour),
            ("host-d", b"/srv/" + markup + b"1", "modified", {}, None, 40 * 24 * hour),
            ("host-d2", b"/srv/" + markup + b"0", "modified", {}, None, -2 * 24 * hour),
        ]
        for peer, path, reason, fields, process, ago in changes:
            record = hosts[peer].change(path, reason=reason)
            record.update(fields, time=rfc3339(now - ago))
            if process is not None:
                record["process"] = process
            calls.append((peer, hosts[peer].envelope(record)))
        # The feeds that were in step are again (a change record is a record since the sync).
        for peer in ("host-a", "host-d", "host-d2"):
            calls.append((peer, hosts[peer].envelope(hosts[peer].sync())))
        db.sql(ingest_sql(calls))
        # host-c's last sync and records came an hour ago, past twice the sync interval.
        db.sql("UPDATE vulfix.feeds SET sync_stored = sync_stored - interval '1 hour',"
               " created = created - interval '1 hour' WHERE peer = 'host-c';"
               "UPDATE vulfix.seen SET stored = stored - interval '1 hour' WHERE feed IN"
               " (SELECT feed FROM vulfix.feeds WHERE peer = 'host-c')")
        db.sql("GRANT vulfix_read TO postgres")  # nothing else: the page is the read role's
        db.sql("CREATE ROLE reader LOGIN IN ROLE vulfix_read")
        page = "".join(row[0] for row in db.sql("SELECT vulfix.page()", role="reader"))
        # The reader gets the page and the views, and no table nor the page's own helpers.
        for denied in ("SELECT count(*) FROM vulfix.changes",
                       "SELECT vulfix.writer('{\"pid\": 1}')"):
            if db.sql(denied, role="reader", check=False)[1].returncode == 0:
                faults.append("the read role may run %s" % denied)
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
            "changes": db.sql("SELECT count(*) FROM vulfix.recent_changes", role="reader")[0][0],
        }
        want["changes_shown"] = want["changes"]
        # The changes by the hour of their time, over the hours changes are kept for up to now.
        window = ("time >= date_trunc('hour', clock_timestamp()) - (ceil(extract(epoch FROM"
                  " (SELECT value FROM vulfix.settings WHERE name = 'keep_changes')) / 3600)"
                  " - 1) * interval '1 hour'"
                  " AND time < date_trunc('hour', clock_timestamp()) + interval '1 hour'")
        by_hour = dict(db.sql(
            "SELECT to_char(date_trunc('hour', time) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24'),"
            " count(*) FROM vulfix.recent_changes WHERE %s GROUP BY 1" % window))
        want["changes_plotted"] = str(sum(int(n) for n in by_hour.values()))
        kept = [change_row(*row) for row in db.sql(
            "SELECT to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS'), peer, hostname,"
            " path, path_base64, reason, found, old_path, process FROM vulfix.recent_changes",
            role="reader")]
        kept.sort(key=lambda row: row[0], reverse=True)  # the latest first, as the view is
        # What the store was made to hold: the page must show it so, as the views do.
        expected = {"in_step": "3", "behind": "1", "stale": "1", "conflicts": "1",
                    "changes": str(len(changes)), "changes_plotted": str(len(changes) - 2)}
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
            shown = headless.open_page("file://" + path, [FIGURES, RULES, INJECTED, CHANGES,
                                                         PLOT])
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
        shown_changes = json.loads(shown.values[3] or "[]")
        if shown_changes != kept:
            faults.append("changes: the page shows %r, the view holds %r" % (shown_changes, kept))
        bars = json.loads(shown.values[4] or "{}")
        if bars != by_hour:
            faults.append("changes by the hour: the page plots %r, the store holds %r" % (
                bars, by_hour))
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
