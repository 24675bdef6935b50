#!/usr/bin/env python3
"""The fleet's store (fleet/schema.sql) in a PostgreSQL 15 of its own, fed as the collector feeds
it: vulfix.ingest(PEER, ENVELOPE), one call a record.

Its adversaries: a forged sender (an unenrolled peer, a host claiming another's machine, a
process on a host that is not a watch), a cloned image (one machine id from two peers, one peer
from two boots), records that are malformed, repeated after a crash, lost on the way, or out of
step; and time, which the store's rows must not grow with. The invariant, checked on seeded
histories against a plain model of each host's watch: a feed's rows are the host's live set.

  test_store.py [--seeds N]

Exit 77 (skipped) with the reason where PostgreSQL 15 cannot run here, unless
VULFIX_TEST_REQUIRE_FLEET=1, which makes that a failure.
"""

import argparse
import base64
import hashlib
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import store  # noqa: E402

SKIP = 77
LOADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fleet",
                      "vulfix-fleet-load")
MACHINE_A = "a" * 32
MACHINE_B = "b" * 32
UNIT = "vulfix-scan-watch@www.service"
STORE = None
SEEDS = 12


def text_form(raw):
    """A path or rule as vulfix-scan's text record has it (the manual's table)."""
    out = bytearray()
    i = 0
    while i < len(raw):
        c = raw[i]
        if c == 0xC2 and i + 1 < len(raw) and 0x80 <= raw[i + 1] <= 0x9F:
            out += b"\\xc2\\x%02x" % raw[i + 1]
            i += 2
            continue
        if c == 0x5C:
            out += b"\\\\"
        elif c in (9, 10, 13):
            out += {9: b"\\t", 10: b"\\n", 13: b"\\r"}[c]
        elif c < 0x20 or c == 0x7F:
            out += b"\\x%02x" % c
        else:
            out.append(c)
        i += 1
    return bytes(out)


def digest(live):
    text = b"".join(text_form(path) + b"\t" + text_form(rule) + b"\n"
                    for path, rule in sorted(live.items()))
    return hashlib.sha256(text).hexdigest()


def bytes_field(record, name, raw):
    try:
        record[name] = raw.decode("utf-8")
    except UnicodeDecodeError:
        record[name + "_base64"] = base64.b64encode(raw).decode()


class Watch:
    """A plain model of one host's watch: its runs, its live set, the records it writes."""

    def __init__(self, machine=MACHINE_A, unit=UNIT, boot="boot-1", host="host-a"):
        self.machine, self.unit, self.boot, self.host = machine, unit, boot, host
        self.generation = 0
        self.live = {}
        self.instance = None
        self.seq = 0
        self.baseline = None  # (instance, live set) kept at the last sync or stop

    def record(self, event, **fields):
        record = {"event": event, "seq": self.seq, "time": "2027-01-05T01:02:03.456Z",
                  "instance": self.instance, "generation": self.generation, "host": self.host,
                  "machine": self.machine}
        record.update(fields)
        self.seq += 1
        return record

    def start(self):
        """A start and its first walk: every live match, then a sync."""
        self.generation += 1
        self.instance = os.urandom(16).hex()
        self.seq = 0
        out = [self.record("start", rules=3, sha256="0" * 64, roots=["/srv"], snapshot=True,
                           generation_from="count")]
        out += [self.match_record(path, rule) for path, rule in sorted(self.live.items())]
        return out + [self.sync()]

    def match_record(self, path, rule):
        record = self.record("match")
        bytes_field(record, "path", path)
        bytes_field(record, "rule", rule)
        return record

    def match(self, path, rule):
        self.live[path] = rule
        return self.match_record(path, rule)

    def change(self, path, reason="modified", size=1):
        """What became of a live match's file: the set is as it was."""
        record = self.record("change", reason=reason,
                             file={"type": "file", "size": size, "inode": 7},
                             before={"type": "file", "size": size - 1, "inode": 7})
        bytes_field(record, "path", path)
        return record

    def clear(self, path):
        del self.live[path]
        record = self.record("clear")
        bytes_field(record, "path", path)
        return record

    def sync(self):
        self.baseline = (self.instance, dict(self.live))
        return self.record("sync", live=len(self.live), sha256=digest(self.live))

    def continued_start(self):
        """A start that continues the run of the baseline: the start, the differences from its
        live set (matches as the walk finds them, then the clears), then a sync."""
        instance, kept = self.baseline
        self.generation += 1
        self.instance = os.urandom(16).hex()
        self.seq = 0
        out = [self.record("start", rules=3, sha256="0" * 64, roots=["/srv"], snapshot=False,
                           generation_from="count", continues=instance,
                           continues_live=len(kept), continues_sha256=digest(kept))]
        out += [self.match_record(path, rule) for path, rule in sorted(self.live.items())
                if kept.get(path) != rule]
        for path in sorted(set(kept) - set(self.live)):
            record = self.record("clear")
            bytes_field(record, "path", path)
            out.append(record)
        return out + [self.sync()]

    def snapshot(self):
        out = [self.record("snapshot", cause="signal", live=len(self.live), sha256="0" * 64)]
        out += [self.match_record(path, rule) for path, rule in sorted(self.live.items())]
        return out + [self.sync()]

    def stop(self, reason="signal"):
        record = self.record("stop", reason=reason, live=len(self.live))
        self.baseline = (self.instance, dict(self.live))
        return record

    def envelope(self, record, **override):
        fields = {"machine": self.machine, "boot": self.boot, "host": self.host,
                  "unit": self.unit, "uid": "61234", "exe": "/usr/bin/vulfix-scan",
                  "comm": "vulfix-scan", "transport": "journal",
                  "record": record if isinstance(record, str) else json.dumps(record)}
        fields.update(override)
        return json.dumps(fields)


def ingest_sql(calls):
    """One statement a record, as the collector's rsyslog sends them."""
    return "".join("SELECT vulfix.ingest(%s, %s);\n" % (store.quote(peer), store.quote(envelope))
                   for peer, envelope in calls)


def copy_line(envelope):
    """An envelope as the loader stages it: one CSV field whose quote and delimiter no JSON text
    holds unescaped; a line that would read as the end of the data is quoted."""
    return "\x01\\.\x01" if envelope == "\\." else envelope


def load_sql(batches):
    """The loader's statements: each batch of one peer's envelopes staged by COPY and applied by
    vulfix.load(), as vulfix-fleet-load sends them."""
    out = []
    for peer, envelopes in batches:
        out.append("SELECT vulfix.stage();\nCOPY pg_temp.vulfix_staged (envelope) FROM STDIN"
                   " WITH (FORMAT csv, DELIMITER E'\\x1f', QUOTE E'\\x01',"
                   " FORCE_NOT_NULL (envelope));\n")
        out += [copy_line(envelope) + "\n" for envelope in envelopes]
        out.append("\\.\nSELECT vulfix.load(%s, NULL, NULL, NULL);\n" % store.quote(peer))
    return "".join(out)


def tables():
    """Every row the store holds for its feeds, by what names them (not the numbers or times
    it made): what two ways of applying the same records must leave alike."""
    key = "f.peer, f.watch, f.boot"
    queries = {
        "feeds": "SELECT %s, f.machine, f.hostname, f.instance, f.generation, f.generation_from,"
                 " f.started, f.rules, f.rules_sha256, f.roots, f.snapshot, f.floor_seq,"
                 " f.sync_seq, f.sync_time, f.sync_live, f.sync_sha256, f.sync_agreed,"
                 " f.stop_seq, f.stop_time, f.stop_reason, f.stop_live, f.continued,"
                 " f.snapshot_needed FROM vulfix.feeds AS f" % key,
        "matches": "SELECT %s, m.path_bytes, m.path, m.rule_bytes, m.rule, m.rule_sha256,"
                   " m.rule_size, m.seq, m.time, m.process FROM vulfix.matches AS m"
                   " JOIN vulfix.feeds AS f USING (feed)" % key,
        "withdrawn": "SELECT %s, w.path_bytes, w.seq FROM vulfix.withdrawn AS w"
                     " JOIN vulfix.feeds AS f USING (feed)" % key,
        "seen": "SELECT %s, s.lo, s.hi, s.last_time FROM vulfix.seen AS s"
                " JOIN vulfix.feeds AS f USING (feed)" % key,
        "runs": "SELECT %s, r.instance, r.last_seq FROM vulfix.runs AS r"
                " JOIN vulfix.feeds AS f USING (feed)" % key,
        "changes": "SELECT %s, c.instance, c.seq, c.path_bytes, c.reason, c.file, c.before"
                   " FROM vulfix.changes AS c JOIN vulfix.feeds AS f USING (feed)" % key,
        "rejected": "SELECT peer, machine, boot, unit, error, envelope, size FROM vulfix.rejected",
        "health": "SELECT peer, watch, boot, state, last_seq FROM vulfix.health",
    }
    return {name: sorted(tuple(row) for row in STORE.sql(sql)) for name, sql in queries.items()}


def delivery(rng):
    """What a collector may be handed of real feeds: the records of host-a's two watches (one
    rebooted), host-b's and a clone of host-a's image (another boot under host-a's name), each
    a history of churn, syncs, snapshots, stops and restarts (continued or not), a kill that cuts
    a run's tail; delivered with windows sent again, neighbours swapped, a run's records held
    back until after the next run's, and forged or malformed envelopes among them."""
    names = [b"/srv/f%d.conf" % n for n in range(25)] + [
        b"/srv/tab\there", b"/srv/bad\xff\xfe", b"/srv/c1\xc2\x85", b"/srv/back\\slash"]
    rules = [b"R1", b"R2 \\ with a backslash", b"R3\ttab", b"\xc3\xa9t\xc3\xa9"]
    watches = [("host-a", Watch(MACHINE_A, host="host-a")),
               ("host-a", Watch(MACHINE_A, unit="vulfix-scan-fswatch@etc.service",
                                host="host-a")),
               ("host-b", Watch(MACHINE_B, host="host-b")),
               ("host-a", Watch(MACHINE_A, boot="boot-clone", host="host-a"))]
    streams = []
    for peer, watch in watches:
        stream = [watch.envelope(r) for r in watch.start()]
        held_back = []
        for _ in range(rng.randrange(60, 160)):
            action = rng.random()
            if action < 0.45:
                out = [watch.match(rng.choice(names), rng.choice(rules))]
                if rng.random() < 0.2:
                    out.append(watch.change(rng.choice(sorted(watch.live))))
            elif action < 0.7 and watch.live:
                out = [watch.clear(rng.choice(sorted(watch.live)))]
            elif action < 0.78:
                out = [watch.sync()]
            elif action < 0.82:
                out = watch.snapshot()
            elif action < 0.86:
                out = [watch.stop()] + watch.start()
            elif action < 0.9 and watch.baseline:
                out = [watch.stop()] + watch.continued_start()
            elif action < 0.92:
                # Killed: the run's last records never left the host; its next start comes.
                del stream[len(stream) - rng.randrange(0, 4):]
                out = watch.start()
            elif action < 0.93:
                watch.boot = watch.boot + "'"  # rebooted
                watch.live = {}
                out = [watch.stop()] + watch.start()
            elif action < 0.96:
                live = dict(watch.live)
                good = watch.match(rng.choice(names), rng.choice(rules))
                forged = rng.choice([
                    watch.envelope(good, uid="1000"),
                    watch.envelope(good, unit="run-u1.service"),
                    watch.envelope(dict(good, event="takeover")),
                    watch.envelope(dict(good, time="yesterday")),
                    watch.envelope(dict(good, seq=-1)),
                    watch.envelope(json.dumps(good)[:30]),
                    watch.envelope(good)[:50],
                    "\\.",
                    watch.envelope(dict(good, path="/srv/nul\u0000")),
                    watch.envelope(dict(good, machine=MACHINE_B)),
                    watch.envelope({k: v for k, v in good.items() if k != "rule"}),
                ])
                # The good record never went: its seq is the next one's.
                watch.live, watch.seq = live, watch.seq - 1
                stream.append(forged)
                continue
            else:
                out = [watch.sync()]
            envelopes = [watch.envelope(r) for r in out]
            if held_back and rng.random() < 0.3:
                # A run's records held back (another collector's queue): they come late.
                stream += envelopes + held_back
                held_back = []
            elif rng.random() < 0.05:
                held_back += envelopes
            else:
                stream += envelopes
        stream += held_back + [watch.envelope(watch.sync())]
        # Sent again after a fault, and neighbours swapped.
        delivered = []
        for at, envelope in enumerate(stream):
            delivered.append(envelope)
            if rng.random() < 0.04:
                delivered += stream[max(0, at - rng.randrange(1, 30)):at]
        for _ in range(len(delivered) // 30):
            at = rng.randrange(len(delivered) - 1)
            delivered[at], delivered[at + 1] = delivered[at + 1], delivered[at]
        streams.append((peer, delivered))
    # The watches interleaved, each in its order as delivered.
    calls = []
    cursors = [0] * len(streams)
    while any(cursors[i] < len(streams[i][1]) for i in range(len(streams))):
        i = rng.choice([i for i in range(len(streams)) if cursors[i] < len(streams[i][1])])
        for _ in range(rng.randrange(1, 40)):
            if cursors[i] < len(streams[i][1]):
                calls.append((streams[i][0], streams[i][1][cursors[i]]))
                cursors[i] += 1
    return calls


class StoreTest(unittest.TestCase):
    def setUp(self):
        STORE.sql("DROP SCHEMA vulfix CASCADE")
        STORE.load_schema()
        self.enrol("host-a", MACHINE_A, 2514)

    def enrol(self, peer, machine, port):
        STORE.sql("INSERT INTO vulfix.enrolled (peer, machine, port) VALUES (%s, %s, %d)" % (
            store.quote(peer), store.quote(machine), port))

    def send(self, peer, watch, records, **override):
        return STORE.sql(ingest_sql((peer, watch.envelope(r, **override)) for r in records))

    def rows(self, peer="host-a", boot="boot-1"):
        out = STORE.sql(
            "SELECT encode(path_bytes, 'hex'), coalesce(encode(rule_bytes, 'hex'), '-')"
            " FROM vulfix.matches JOIN vulfix.feeds USING (feed)"
            " WHERE peer = %s AND boot = %s ORDER BY path_bytes" % (store.quote(peer),
                                                                      store.quote(boot)))
        return {bytes.fromhex(path): bytes.fromhex(rule) if rule != "-" else None
                for path, rule in out}

    def count(self, sql):
        return int(STORE.sql(sql)[0][0])

    def rejected(self):
        return [row[0] for row in STORE.sql("SELECT error FROM vulfix.rejected ORDER BY id")]

    def test_rows_are_each_hosts_live_set_through_repeats_restarts_and_snapshots(self):
        """Seeded histories of churn, restarts and snapshots, each record possibly sent again (a
        batch replayed after a crash), two hosts interleaved: at the end each feed's rows are its
        watch's live set, in step, with no gap, no rejection, and state bounded by the live set
        (one seen range a feed, no withdrawn path left)."""
        self.enrol("host-b", MACHINE_B, 2515)
        for seed in range(SEEDS):
            with self.subTest(seed=seed):
                self.setUp()
                self.enrol("host-b", MACHINE_B, 2515)
                rng = random.Random(seed)
                names = [b"/srv/f%d.conf" % n for n in range(30)] + [
                    b"/srv/tab\there", b"/srv/new\nline", b"/srv/bad\xff\xfe", b"/srv/c1\xc2\x85",
                    b"/srv/back\\slash", b"/srv/caf\xc3\xa9"]
                rules = [b"R1", b"R2 \\ with a backslash", b"R3\ttab", b"\xc3\xa9t\xc3\xa9"]
                watches = {"host-a": Watch(MACHINE_A, host="host-a"),
                           "host-b": Watch(MACHINE_B, host="host-b")}
                streams = {peer: list(w.start()) for peer, w in watches.items()}
                for _ in range(rng.randrange(100, 300)):
                    peer = rng.choice(sorted(watches))
                    watch, stream = watches[peer], streams[peer]
                    action = rng.random()
                    if action < 0.45:
                        stream.append(watch.match(rng.choice(names), rng.choice(rules)))
                        if rng.random() < 0.2:  # what became of a live match's file
                            stream.append(watch.change(rng.choice(sorted(watch.live))))
                    elif action < 0.75 and watch.live:
                        stream.append(watch.clear(rng.choice(sorted(watch.live))))
                    elif action < 0.85:
                        stream.append(watch.sync())
                    elif action < 0.92:
                        stream += watch.snapshot()
                    elif action < 0.94:
                        stream.append(watch.stop())
                        stream += watch.start()
                    elif action < 0.97:
                        # A restart that continues the run: what changed while it was down.
                        stream.append(watch.stop())
                        for _ in range(rng.randrange(3)):
                            path = rng.choice(names)
                            if path in watch.live and rng.random() < 0.5:
                                del watch.live[path]
                            else:
                                watch.live[path] = rng.choice(rules)
                        stream += watch.continued_start()
                    else:
                        stream += watch.start()  # killed: no stop
                for watch, stream in zip(watches.values(), streams.values()):
                    stream.append(watch.sync())
                # Delivery: each host's records in its order, the two hosts interleaved, and
                # windows of a host's records sent again after them (a crash's replay).
                calls = []
                cursors = {peer: 0 for peer in streams}
                while any(cursors[p] < len(streams[p]) for p in streams):
                    peer = rng.choice([p for p in streams if cursors[p] < len(streams[p])])
                    at = cursors[peer]
                    calls.append((peer, watches[peer].envelope(streams[peer][at])))
                    cursors[peer] = at + 1
                    if rng.random() < 0.05:
                        back = rng.randrange(1, 20)
                        calls += [(peer, watches[peer].envelope(r))
                                  for r in streams[peer][max(0, at - back):at]]
                STORE.sql(ingest_sql(calls))
                for peer, watch in watches.items():
                    self.assertEqual(self.rows(peer), watch.live)
                self.assertEqual(self.rejected(), [])
                self.assertEqual(STORE.sql("SELECT count(*) FROM vulfix.gaps"), [["0"]])
                self.assertEqual(STORE.sql(
                    "SELECT peer, in_step FROM vulfix.digests ORDER BY peer"),
                    [["host-a", "t"], ["host-b", "t"]])
                self.assertEqual(STORE.sql(
                    "SELECT peer, state FROM vulfix.health ORDER BY peer"),
                    [["host-a", "in_step"], ["host-b", "in_step"]])
                self.assertEqual(self.count("SELECT count(*) FROM vulfix.seen"), 2)
                self.assertEqual(self.count("SELECT count(*) FROM vulfix.withdrawn"), 0)
                self.assertEqual(self.count("SELECT count(*) FROM vulfix.feeds"), 2)

    def test_a_start_that_continues_a_run_keeps_its_rows_only_where_they_are_its_live_set(self):
        """A restart or a reboot that continues the run held sends the differences only; where
        the rows held are not the run's live set (a record of it lost, another run held, a
        digest that does not hold) the feed starts from nothing held and needs a snapshot."""
        def history(watch):
            out = watch.start() + [watch.match(b"/srv/a", b"A"), watch.match(b"/srv/b", b"B"),
                                   watch.match(b"/srv/c", b"C"), watch.sync()]
            return out + [watch.clear(b"/srv/c"), watch.match(b"/srv/d", b"D"), watch.stop()]

        def changed(watch):
            watch.live[b"/srv/a"] = b"A2"
            watch.live[b"/srv/e"] = b"E"
            del watch.live[b"/srv/b"]

        def lose_one(records):
            return [r for r in records if r.get("path") != "/srv/d"]

        def forge_digest(records):
            records[0]["continues_sha256"] = "f" * 64
            return records

        def other_run(records):
            records[0]["continues"] = "e" * 32
            return records

        # (what, change while down, another boot, what the centre got of the old run, what
        # comes of the new start, kept)
        cases = [
            ("a restart, nothing changed", None, False, None, None, True),
            ("a restart, files changed while down", changed, False, None, None, True),
            ("a reboot, files changed while down", changed, True, None, None, True),
            ("a record of the old run lost", None, False, lose_one, None, False),
            ("a digest that does not hold", changed, False, None, forge_digest, False),
            ("another run named", None, True, None, other_run, False),
        ]
        for what, change, reboot, old_got, new_sent, kept in cases:
            with self.subTest(what):
                self.setUp()
                watch = Watch()
                old = history(watch)
                self.send("host-a", watch, old_got(old) if old_got else old)
                old_instance = watch.instance
                feed = STORE.sql("SELECT feed FROM vulfix.feeds")[0][0]
                if change:
                    change(watch)
                if reboot:
                    watch.boot = "boot-2"
                new = watch.continued_start()
                if new_sent:
                    new = new_sent(new)
                differences = len(new) - 2
                self.send("host-a", watch, new)
                health = STORE.sql("SELECT feed, boot, state, coalesce(continued, '-'),"
                                   " coalesce(snapshot_needed, '-') FROM vulfix.health")
                self.assertEqual(len(health), 1, health)
                self.assertEqual(health[0][1], watch.boot)
                self.assertEqual(self.rejected(), [])
                if kept:
                    self.assertEqual(self.rows(boot=watch.boot), watch.live)
                    self.assertEqual(health[0][0], feed)  # the same feed, its rows kept
                    self.assertEqual(health[0][2:], ["in_step", old_instance, "-"])
                    self.assertEqual(differences, 0 if change is None else 3)
                    # The old run's records sent again after a fault: copies, dropped.
                    self.send("host-a", watch, old[-3:])
                    self.assertEqual(self.rows(boot=watch.boot), watch.live)
                    self.assertEqual(self.rejected(), [])
                    continue
                self.assertEqual(health[0][2:4], ["needs_snapshot", "-"])
                self.assertIn("continues run ", health[0][4])
                # Only what the differences said is held: each true, not the whole set.
                held = self.rows(boot=watch.boot)
                self.assertTrue(all(watch.live[path] == rule for path, rule in held.items()))
                self.assertNotEqual(held, watch.live)
                self.send("host-a", watch, watch.snapshot())
                self.assertEqual(self.rows(boot=watch.boot), watch.live)
                self.assertEqual(STORE.sql("SELECT state, snapshot_needed IS NULL"
                                           " FROM vulfix.health"), [["in_step", "t"]])

    def test_a_continuing_start_sent_twice_or_late_changes_nothing(self):
        watch = Watch()
        self.send("host-a", watch, watch.start() + [watch.match(b"/srv/a", b"A"), watch.sync(),
                                                    watch.stop()])
        watch.live[b"/srv/b"] = b"B"
        new = watch.continued_start()
        self.send("host-a", watch, new + new[:1])  # the start again after a fault: a copy
        self.assertEqual(self.rows(), {b"/srv/a": b"A", b"/srv/b": b"B"})
        self.assertEqual(STORE.sql("SELECT state FROM vulfix.health"), [["in_step"]])
        # A later restart that continues the run before the one held: stale, refused.
        late = Watch()
        late.generation = watch.generation - 2  # its start counts one up
        late.baseline = (watch.instance, {})
        records = late.continued_start()
        self.send("host-a", late, records[:1])
        self.assertIn("stale", self.rejected()[-1])
        self.assertEqual(self.rows(), {b"/srv/a": b"A", b"/srv/b": b"B"})
        # Its fields out of form: refused with the reason.
        bad = watch.continued_start()[0]
        for field, value, why in [("continues", "../x", "continues \"../x\": not 32 hex"),
                                  ("continues_sha256", "abc", "continues_sha256 \"abc\""),
                                  ("continues_live", -1, "continues_live: -1 is not")]:
            with self.subTest(field):
                self.send("host-a", watch, [dict(bad, **{field: value})])
                self.assertIn(why, self.rejected()[-1])
        self.assertEqual(self.rows(), {b"/srv/a": b"A", b"/srv/b": b"B"})

    def test_a_continuation_over_a_rule_text_held_by_its_digest_needs_the_runs_last_sync(self):
        watch = Watch()
        records = watch.start() + [watch.match(b"/srv/a", b"A")]
        watch.live[b"/srv/big"] = b"B" * 10
        records.append(watch.record("toolong", path="/srv/big", rule_sha256="c" * 64,
                                    rule_size=10))
        self.send("host-a", watch, records + [watch.sync(), watch.stop()])
        self.send("host-a", watch, watch.continued_start())
        self.assertEqual(STORE.sql("SELECT state, continued IS NOT NULL FROM vulfix.health"),
                         [["in_step", "t"]])
        self.assertEqual(self.rows(), {b"/srv/a": b"A", b"/srv/big": None})
        # A record after that run's last sync: the digest it last said is no proof any more.
        self.send("host-a", watch, [watch.match(b"/srv/c", b"C"), watch.stop()])
        self.send("host-a", watch, watch.continued_start())
        self.assertEqual(STORE.sql("SELECT state FROM vulfix.health"), [["needs_snapshot"]])

    def test_the_batch_path_leaves_the_tables_the_record_by_record_path_leaves(self):
        """Any delivery of real feeds (two hosts, a clone, several watches and boots; repeated,
        reordered, cut by kills and restarts, late old runs, forged and malformed records) gives
        the same rows staged in batches of any size and applied by vulfix.load() as applied one
        by one by vulfix.ingest(), the plain reference."""
        for seed in range(SEEDS):
            with self.subTest(seed=seed):
                rng = random.Random(1000 + seed)
                calls = delivery(rng)
                self.setUp()
                self.enrol("host-b", MACHINE_B, 2515)
                STORE.sql(ingest_sql(calls))
                reference = tables()
                self.setUp()
                self.enrol("host-b", MACHINE_B, 2515)
                batches, at = [], 0
                while at < len(calls):
                    # A loader's batch is one peer's records, in their order.
                    size = rng.choice([1, 2, 7, 30, 200, 5000])
                    peer = calls[at][0]
                    chunk = []
                    while at < len(calls) and len(chunk) < size and calls[at][0] == peer:
                        chunk.append(calls[at][1])
                        at += 1
                    batches.append((peer, chunk))
                STORE.sql(load_sql(batches))
                batched = tables()
                for name in reference:
                    self.assertEqual(batched[name], reference[name], name)
                self.assertTrue(reference["matches"])

    def test_loaders_killed_anywhere_leave_the_tables_the_reference_leaves(self):
        """The spool as the collector's rsyslog writes it (a file a peer and quarter hour, lines
        still coming), read by two loaders that own a peer each, each killed again and again
        wherever it is: started again, they apply every line once, and the tables are the
        reference's."""
        if not os.access("/usr/bin/python3", os.X_OK) or subprocess.run(
                ["/usr/bin/python3", "-c", "import psycopg2"], check=False).returncode != 0:
            self.skipTest("no python3-psycopg2 (tools/install-deps --tests installs it)")
        rng = random.Random(7)
        calls = delivery(rng)
        self.setUp()
        self.enrol("host-b", MACHINE_B, 2515)
        STORE.sql(ingest_sql(calls))
        reference = tables()
        self.setUp()
        self.enrol("host-b", MACHINE_B, 2515)
        STORE.sql("ALTER ROLE vulfix_ingest LOGIN")
        dsn = "host=%s dbname=vulfix user=vulfix_ingest" % STORE.dir
        with tempfile.TemporaryDirectory() as spool:
            for peer in ("host-a", "host-b"):
                os.makedirs(os.path.join(spool, peer))
            files = {}

            def write(upto):
                for at in range(write.at, upto):
                    peer, envelope = calls[at]
                    # A new file now and then, as a new quarter hour begins.
                    if peer not in files or rng.random() < 0.01:
                        files[peer] = os.path.join(spool, peer, "2027-01-05T%05d.log" % at)
                    with open(files[peer], "a") as out:
                        out.write("\n" + envelope + "\n")  # as the collector's rsyslog writes
                write.at = upto
            write.at = 0
            loaders = {}

            def start(worker):
                loaders[worker] = subprocess.Popen(
                    [LOADER, "--dsn", dsn, "--collector", "c1", "--spool", spool,
                     "--worker", str(worker), "--workers", "2", "--batch", "3000"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for worker in (0, 1):
                start(worker)
            kills = 0
            while write.at < len(calls):
                write(min(len(calls), write.at + rng.randrange(1, 60)))
                if rng.random() < 0.3:
                    worker = rng.randrange(2)
                    # Killed at once or after it had a moment: anywhere in a round.
                    time.sleep(rng.random() * 0.05)  # a fixed wait is the point: a kill lands at a random place
                    loaders[worker].send_signal(signal.SIGKILL)
                    loaders[worker].wait(10)
                    start(worker)
                    kills += 1
            for worker in (0, 1):
                loaders[worker].send_signal(signal.SIGTERM)
                loaders[worker].wait(10)
            # What is left, to the end.
            for worker in (0, 1):
                subprocess.run([LOADER, "--dsn", dsn, "--collector", "c1", "--spool", spool,
                                "--worker", str(worker), "--workers", "2", "--once"],
                               check=True, timeout=120)
        batched = tables()
        for name in reference:
            self.assertEqual(batched[name], reference[name], name)
        self.assertGreater(kills, 5)

    def test_change_records_are_kept_once_each_beside_the_set_and_bounded(self):
        """A change record leaves the set as it was and the feed in step; sent again it is the
        same row; kept for keep_changes and 10,000 a feed at most, the latest; a malformed one is
        rejected with its reason; the read role sees them by host."""
        watch = Watch()
        records = watch.start() + [watch.match(b"/srv/a", b"A"), watch.sync()]
        changes = [watch.change(b"/srv/a", size=n) for n in range(2, 5)]
        self.send("host-a", watch, records + changes + changes[:2] + [watch.sync()])
        self.assertEqual(self.rows(), {b"/srv/a": b"A"})
        self.assertEqual(self.rejected(), [])
        self.assertEqual(STORE.sql("SELECT state FROM vulfix.health"), [["in_step"]])
        self.assertEqual(STORE.sql(
            "SELECT seq, reason, file ->> 'size', before ->> 'size' FROM vulfix.changes"
            " ORDER BY seq"), [[str(c["seq"]), "modified", str(n), str(n - 1)]
                               for n, c in zip(range(2, 5), changes)])
        # A match keeps what its file was.
        with_file = watch.match(b"/srv/b", b"B")
        with_file["file"] = {"type": "file", "size": 9, "inode": 8}
        self.send("host-a", watch, [with_file])
        self.assertEqual(STORE.sql("SELECT file ->> 'size' FROM vulfix.matches WHERE path = '/srv/b'"),
                         [["9"]])
        bad = watch.change(b"/srv/a")
        del bad["reason"]
        self.send("host-a", watch, [bad])
        self.assertIn("change without a \"reason\"", self.rejected()[0])
        # Bounded by count: the latest 10,000 of a feed are kept.
        STORE.sql("INSERT INTO vulfix.changes (feed, instance, seq, time, path_bytes, reason,"
                  " stored) SELECT feed, instance, 1000 + n, now(), '\\x61', 'modified',"
                  " clock_timestamp() + n * interval '1 ms' FROM vulfix.feeds,"
                  " generate_series(1, 10005) AS n")
        STORE.sql("SELECT vulfix.upkeep()")
        self.assertEqual(self.count("SELECT count(*) FROM vulfix.changes"), 10000)
        self.assertEqual(self.count("SELECT min(seq) FROM vulfix.changes"), 1006)
        # And by time.
        STORE.sql("SELECT vulfix.upkeep(clock_timestamp() + interval '31 days')")
        self.assertEqual(self.count("SELECT count(*) FROM vulfix.changes"), 0)

    def test_a_record_the_full_disk_cut_is_rejected_and_the_next_is_applied(self):
        """The spool's disk full as rsyslog writes a record: the part it wrote stays, without its
        newline, and the next record is written after it once there is room. The cut one is
        rejected and is a gap; the next, on a line of its own, is applied."""
        if not os.access("/usr/bin/python3", os.X_OK) or subprocess.run(
                ["/usr/bin/python3", "-c", "import psycopg2"], check=False).returncode != 0:
            self.skipTest("no python3-psycopg2 (tools/install-deps --tests installs it)")
        watch = Watch()
        before = watch.start() + [watch.match(b"/srv/a", b"A"), watch.match(b"/srv/b", b"B"),
                                  watch.sync()]
        cut = watch.match(b"/srv/c", b"C")
        after = [watch.clear(b"/srv/a"), watch.sync()]
        STORE.sql("ALTER ROLE vulfix_ingest LOGIN")
        with tempfile.TemporaryDirectory() as spool:
            os.makedirs(os.path.join(spool, "host-a"))
            with open(os.path.join(spool, "host-a", "2027-01-05T00.00.log"), "w") as out:
                out.write("".join("\n%s\n" % watch.envelope(r) for r in before))
                out.write("\n" + watch.envelope(cut)[:100])
                out.write("".join("\n%s\n" % watch.envelope(r) for r in after))
            subprocess.run([LOADER, "--dsn", "host=%s dbname=vulfix user=vulfix_ingest" %
                            STORE.dir, "--collector", "c1", "--spool", spool, "--once"],
                           check=True, timeout=120, stderr=subprocess.DEVNULL)
        self.assertEqual(self.rows(), {b"/srv/b": b"B"})
        self.assertEqual(STORE.sql("SELECT missing_from, missing_to FROM vulfix.gaps"),
                         [[str(cut["seq"])] * 2])
        self.assertEqual([e.split(":")[0] for e in self.rejected()], ["the envelope"])

    def test_a_lost_record_is_a_gap_until_a_snapshot_makes_it_good(self):
        watch = Watch()
        records = watch.start() + [watch.match(b"/srv/a", b"A"), watch.match(b"/srv/b", b"B")]
        lost = watch.clear(b"/srv/a")
        after = [watch.clear(b"/srv/b"), watch.match(b"/srv/b", b"B2"), watch.sync()]
        self.send("host-a", watch, records + after)
        self.assertEqual(STORE.sql("SELECT missing_from, missing_to FROM vulfix.gaps"),
                         [[str(lost["seq"])] * 2])
        self.assertEqual(STORE.sql("SELECT state FROM vulfix.health"), [["out_of_step"]])
        # The clear after the gap is kept, for an older record of its path that may still come.
        self.assertEqual(self.count("SELECT count(*) FROM vulfix.withdrawn"), 0)
        self.send("host-a", watch, watch.snapshot())
        self.assertEqual(self.rows(), {b"/srv/b": b"B2"})
        self.assertEqual(STORE.sql("SELECT count(*) FROM vulfix.gaps"), [["0"]])
        self.assertEqual(STORE.sql("SELECT state FROM vulfix.health"), [["in_step"]])
        self.assertEqual(self.count("SELECT count(*) FROM vulfix.seen"), 1)
        # The lost record, late: made good by the snapshot already.
        self.send("host-a", watch, [lost])
        self.assertEqual(self.rows(), {b"/srv/b": b"B2"})
        self.assertEqual(self.rejected(), [])

    def test_a_clear_after_a_gap_is_kept_until_the_gap_is_made_good(self):
        watch = Watch()
        records = watch.start()
        early = watch.match(b"/srv/a", b"A")
        clear = watch.clear(b"/srv/a")
        self.send("host-a", watch, records + [clear])
        self.assertEqual(self.count("SELECT count(*) FROM vulfix.withdrawn"), 1)
        self.send("host-a", watch, [early])  # older than the clear: it changes nothing
        self.assertEqual(self.rows(), {})
        self.assertEqual(len(self.rejected()), 1)
        self.assertIn("stale", self.rejected()[0])
        self.send("host-a", watch, [watch.sync()])
        self.assertEqual(self.count("SELECT count(*) FROM vulfix.withdrawn"), 0)

    def test_forged_and_malformed_records_are_rejected_each_with_its_reason(self):
        watch = Watch()
        self.send("host-a", watch, watch.start() + [watch.match(b"/srv/a", b"A"), watch.sync()])
        good = watch.match(b"/srv/planted", b"P")
        bad_time = dict(good, time="yesterday")
        cases = [
            ("host-x", watch.envelope(good), "peer host-x: not enrolled"),
            ("host-a", watch.envelope(good, machine=MACHINE_B), "but peer host-a is enrolled"),
            ("host-a", watch.envelope(dict(good, machine=MACHINE_B)), "the record claims machine"),
            ("host-a", watch.envelope(good, unit="run-u12.service", exe="/usr/bin/logger",
                                      uid="1000"), "not written by a watch's unit"),
            ("host-a", watch.envelope(good, uid="1000"), "not written by a watch's unit"),
            ("host-a", watch.envelope(good, exe="/tmp/vulfix-scan"), "not written by a watch's"),
            ("host-a", watch.envelope(good)[:60], "the envelope: invalid input syntax"),
            ("host-a", watch.envelope("not json"), "the record: invalid input syntax"),
            ("host-a", watch.envelope(json.dumps(good)[:40]), "the record: invalid input"),
            ("host-a", watch.envelope(dict(good, path="/srv/nul\u0000here")), "the record:"),
            ("host-a", watch.envelope(dict(good, event="takeover")), "not one of the feed's"),
            ("host-a", watch.envelope({"log": "load", "level": "info"}), "not a record"),
            ("host-a", watch.envelope(bad_time), "time yesterday: not RFC 3339"),
            ("host-a", watch.envelope(dict(good, time="2027-01-05")), "not RFC 3339"),
            ("host-a", watch.envelope(dict(good, generation=1.5)), "generation"),
            ("host-a", watch.envelope(dict(good, generation=10 ** 19)), "generation"),
            ("host-a", watch.envelope(dict(good, seq=-3)), "seq"),
            ("host-a", watch.envelope(dict(good, instance="../../x")), "instance"),
            ("host-a", json.dumps({"machine": MACHINE_A}), "no \"record\""),
            ("host-a", "5", "no \"record\""),
            ("host-a", '"record"', "no \"record\""),
            ("host-a", "[1, 2]", "no \"record\""),
            ("host-a", watch.envelope('"event"'), "not a record of the feed"),
            ("host-a", watch.envelope("[]"), "not a record of the feed"),
        ]
        STORE.sql(ingest_sql((peer, envelope) for peer, envelope, _ in cases))
        errors = STORE.sql("SELECT peer, error, size FROM vulfix.rejected ORDER BY id")
        self.assertEqual(len(errors), len(cases))
        for (peer, envelope, why), (stored_peer, error, size) in zip(cases, errors):
            self.assertEqual(stored_peer, peer)
            self.assertIn(why, error)
            self.assertEqual(int(size), len(envelope.encode()))
        self.assertEqual(self.rows(), {b"/srv/a": b"A"})
        self.assertEqual(self.count("SELECT count(*) FROM vulfix.feeds"), 1)
        self.assertEqual(STORE.sql("SELECT state FROM vulfix.health"), [["in_step"]])
        # A forged run of a huge generation from the right peer's wrong program changes nothing.
        forged = Watch()
        forged.generation = 10 ** 15 - 1
        self.send("host-a", forged, forged.start(), exe="/usr/bin/python3")
        self.assertEqual(self.rows(), {b"/srv/a": b"A"})
        # The envelope kept is bounded, its size told.
        self.send("host-a", watch, [dict(good, event="x" * 100000)])
        self.assertEqual(STORE.sql(
            "SELECT length(envelope), size > 100000 FROM vulfix.rejected ORDER BY id DESC LIMIT 1"),
            [["4096", "t"]])

    def test_a_cloned_machine_id_keeps_both_feeds_apart_and_shows_them(self):
        # The image cloned and enrolled again: another peer, the same machine id.
        self.enrol("host-clone", MACHINE_A, 2515)
        original, clone = Watch(host="host-a"), Watch(host="host-clone", boot="boot-2")
        self.send("host-a", original, original.start() + [original.match(b"/srv/a", b"A"),
                                                          original.sync()])
        clone.generation = 41  # further on: it would have replaced the other
        self.send("host-clone", clone, clone.start() + [clone.match(b"/srv/c", b"C"),
                                                        clone.sync()])
        # The image cloned with its key: the same peer, another boot, both sending.
        twin = Watch(host="host-a", boot="boot-3")
        twin.generation = 7
        self.send("host-a", twin, twin.start() + [twin.match(b"/srv/t", b"T"), twin.sync()])
        self.send("host-a", original, [original.match(b"/srv/a2", b"A2"), original.sync()])
        self.assertEqual(self.rows("host-a"), {b"/srv/a": b"A", b"/srv/a2": b"A2"})
        self.assertEqual(self.rows("host-clone", "boot-2"), {b"/srv/c": b"C"})
        self.assertEqual(self.rows("host-a", "boot-3"), {b"/srv/t": b"T"})
        self.assertEqual(self.rejected(), [])
        self.assertEqual(STORE.sql(
            "SELECT kind, peer, boot FROM vulfix.conflicts ORDER BY kind, peer, boot"),
            [["boots", "host-a", "boot-1"], ["boots", "host-a", "boot-3"],
             ["machine", "host-a", "boot-1"], ["machine", "host-a", "boot-3"],
             ["machine", "host-clone", "boot-2"]])

    def test_a_generation_from_the_clock_orders_after_every_counted_one(self):
        """A watch whose state directory is lost counts its generation from the clock: its run
        replaces the counted one, and the feed says where its generation came from."""
        watch = Watch()
        self.send("host-a", watch, watch.start() + [watch.match(b"/srv/a", b"A"), watch.sync()])
        watch.generation = 1799117356627181  # the clock's, in microseconds
        watch.live = {}
        records = watch.start()
        records[0]["generation_from"] = "clock"
        self.send("host-a", watch, records + [watch.match(b"/srv/b", b"B"), watch.sync()])
        self.assertEqual(self.rows(), {b"/srv/b": b"B"})
        self.assertEqual(STORE.sql("SELECT generation, generation_from FROM vulfix.health"),
                         [["1799117356627182", "clock"]])
        other = Watch()
        other.generation = 10 ** 16  # newer still: its start would replace the run held
        bad = other.start()
        bad[0]["generation_from"] = "dice"
        self.send("host-a", other, bad[:1])
        self.assertIn("generation_from \"dice\": not count or clock", self.rejected()[-1])
        self.assertEqual(self.rows(), {b"/srv/b": b"B"})

    def test_a_reboot_that_stopped_ends_the_old_boots_feed(self):
        watch = Watch()
        self.send("host-a", watch, watch.start() + [watch.match(b"/srv/a", b"A"), watch.sync(),
                                                    watch.stop()])
        watch.boot = "boot-2"
        watch.live = {}
        self.send("host-a", watch, watch.start() + [watch.match(b"/srv/b", b"B"), watch.sync()])
        self.assertEqual(STORE.sql("SELECT boot FROM vulfix.feeds"), [["boot-2"]])
        self.assertEqual(self.rows(boot="boot-2"), {b"/srv/b": b"B"})
        self.assertEqual(STORE.sql("SELECT count(*) FROM vulfix.conflicts"), [["0"]])

    def test_health_tells_a_stopped_or_silent_feed_from_a_busy_one(self):
        watch = Watch()
        self.send("host-a", watch, watch.start())
        self.assertEqual(STORE.sql("SELECT state FROM vulfix.health"), [["in_step"]])
        self.send("host-a", watch, [watch.match(b"/srv/a", b"A")])
        self.assertEqual(STORE.sql("SELECT state FROM vulfix.health"), [["behind"]])
        self.send("host-a", watch, [watch.sync(), watch.stop("signal")])
        self.assertEqual(STORE.sql("SELECT state, stop_reason FROM vulfix.health"),
                         [["in_step", "signal"]])
        # Two sync intervals on, with nothing more: stale (the clock moved).
        STORE.sql("UPDATE vulfix.feeds SET sync_stored = sync_stored - interval '121 s'")
        self.assertEqual(STORE.sql("SELECT state FROM vulfix.health"), [["stale"]])

    def test_a_rule_text_too_long_to_carry_is_held_by_its_digest(self):
        watch = Watch()
        records = watch.start() + [watch.match(b"/srv/a", b"A")]
        watch.live[b"/srv/big"] = b"B" * 10
        toolong = watch.record("toolong", path="/srv/big", rule_sha256="c" * 64, rule_size=10)
        self.send("host-a", watch, records + [toolong, watch.sync()])
        self.assertEqual(self.rows(), {b"/srv/a": b"A", b"/srv/big": None})
        self.assertEqual(STORE.sql("SELECT rule_sha256, rule_size FROM vulfix.matches"
                                   " WHERE rule_bytes IS NULL"), [["c" * 64, "10"]])
        self.assertEqual(STORE.sql("SELECT unverified, in_step FROM vulfix.digests"),
                         [["1", "t"]])

    def test_upkeep_drops_what_is_kept_past_its_time(self):
        watch = Watch()
        self.send("host-a", watch, watch.start() + [watch.sync()])
        self.send("host-x", watch, [watch.sync()])
        STORE.sql("SELECT vulfix.upkeep(clock_timestamp() + interval '29 days')")
        self.assertEqual(self.count("SELECT count(*) FROM vulfix.rejected"), 1)
        self.assertEqual(self.count("SELECT count(*) FROM vulfix.feeds"), 1)
        STORE.sql("SELECT vulfix.upkeep(clock_timestamp() + interval '31 days')")
        self.assertEqual(self.count("SELECT count(*) FROM vulfix.rejected"), 0)
        self.assertEqual(self.count("SELECT count(*) FROM vulfix.feeds"), 0)

    def test_each_role_may_do_its_part_only(self):
        STORE.sql("ALTER ROLE vulfix_ingest LOGIN; ALTER ROLE vulfix_read LOGIN")
        watch = Watch()
        envelope = watch.envelope(watch.start()[0])
        self.assertEqual(STORE.sql("SELECT vulfix.ingest('host-a', %s)" % store.quote(envelope),
                                   role="vulfix_ingest"), [["applied"]])
        self.assertEqual(STORE.sql("SELECT count(*) FROM vulfix.health", role="vulfix_read"),
                         [["1"]])
        STORE.sql("SELECT count(*) FROM vulfix.digests", role="vulfix_read")
        STORE.sql("SELECT count(*) FROM vulfix.recent_changes", role="vulfix_read")
        # The loader's way: its session's staging table, by COPY, applied by vulfix.load().
        STORE.sql(load_sql([("host-a", [watch.envelope(watch.match(b"/srv/a", b"A"))])]),
                  role="vulfix_ingest")
        self.assertEqual(self.rows(), {b"/srv/a": b"A"})
        denied = [
            ("vulfix_ingest", "SELECT vulfix.stage(); SELECT * FROM pg_temp.vulfix_staged"),
            ("vulfix_ingest", "SELECT vulfix.stage(); TRUNCATE pg_temp.vulfix_staged"),
            ("vulfix_ingest", "SELECT vulfix.apply_segment('host-a', 1)"),
            ("vulfix_ingest", "SELECT count(*) FROM vulfix.loaded"),
            ("vulfix_ingest", "SELECT count(*) FROM vulfix.rejected"),
            ("vulfix_ingest", "DELETE FROM vulfix.feeds"),
            ("vulfix_ingest", "SELECT count(*) FROM vulfix.health"),
            ("vulfix_ingest", "SELECT vulfix.upkeep()"),
            ("vulfix_ingest", "INSERT INTO vulfix.enrolled VALUES ('x', 'y', 1)"),
            ("vulfix_read", "SELECT vulfix.ingest('host-a', %s)" % store.quote(envelope)),
            ("vulfix_read", "SELECT count(*) FROM vulfix.matches"),
            ("vulfix_read", "SELECT count(*) FROM vulfix.changes"),
            ("vulfix_read", "DELETE FROM vulfix.rejected"),
        ]
        for role, sql in denied:
            with self.subTest(role=role, sql=sql):
                _, result = STORE.sql(sql, role=role, check=False)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(b"permission denied", result.stderr)


def main():
    global STORE, SEEDS
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, default=SEEDS)
    args, rest = parser.parse_known_args()
    SEEDS = args.seeds
    required = os.environ.get("VULFIX_TEST_REQUIRE_FLEET") == "1"
    try:
        STORE = store.Store()
    except store.Unavailable as reason:
        print("store: cannot run here: %s" % reason, flush=True)
        return 1 if required else SKIP
    try:
        program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        return 0 if program.result.wasSuccessful() else 1
    finally:
        STORE.close()


if __name__ == "__main__":
    sys.exit(main())
