#!/usr/bin/env python3
"""The fleet: three hosts booted with systemd, the built packages installed inside, their watches'
records written to the journal (the shipped units' native form), taken from it by each host's
rsyslog and sent over RELP to a collector (rsyslog, PostgreSQL 15; systemd-journal-remote takes
the hosts' whole journals beside them) set up by the collector package, and checked at every
quiet point:
each watch's rows in PostgreSQL are what `vulfix-scan --sort` prints on its host, its last sync
is the digest computed in SQL, and no seq is missing in any run.

  test_fleet.py --build-dir DIR --scratch DIR

Exit 77 (skipped) with the reason where the fleet cannot run here, unless
VULFIX_TEST_REQUIRE_FLEET=1, which makes that a failure.
"""

import argparse
import base64
import glob
import hashlib
import json
import os
import random
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402

SKIP = 77
# Each host sends to an address of its own on the loopback, which is then its source address too:
# the collector tells the hosts apart as a fleet's are told apart, by address, and journal-remote
# keeps a file for each. (Entries of several hosts in one file are out of order for a reader that
# follows the file, and imjournal then passes some by.)
HOST_ADDRESS = "127.0.0.%d"
UPLOAD_URL = "http://%s:19532"
HOST_MASKS = ["postgresql.service", "postgresql@15-main.service", "systemd-journal-remote.socket"]
NAMES = ["f%03d.conf" % n for n in range(120)]
QUIET_DEADLINE_S = 120


def log(message):
    print("fleet: " + message, flush=True)


def rules_document(version, names, big_rule=None):
    rules = {"/" + name: "%s rule %s" % (version, name) for name in names}
    if big_rule is not None:
        rules["/big.conf"] = big_rule
    return json.dumps(rules, ensure_ascii=False)


class Watch:
    """One watch of a host: its unit, its folder (bound from outside), its rule document."""

    def __init__(self, host, unit, name, data):
        self.host = host
        self.unit = "%s@%s.service" % (unit, name)
        self.name = name
        self.outside = os.path.join(data, name)  # the folder as this machine sees it
        self.inside = "/srv/data/" + name  # ... and as the host does
        self.root = self.inside + "/current"
        self.rules = "/etc/vulfix/rules-%s.json" % name
        self.good_rules = "/etc/vulfix/rules-%s.good.json" % name
        self.files = set()  # the names made in the tree, relative to current/
        self.random = random.Random("%s/%s" % (host.name, name))
        self.last_checked = None

    def prepare(self, version):
        for tree in ("v1", "v2"):
            os.makedirs(os.path.join(self.outside, tree, "d0"), exist_ok=True)
        os.symlink("v1", os.path.join(self.outside, "current"))
        self.set_rules(version, NAMES[:100])
        self.host.write("/etc/vulfix/watch-%s.conf" % self.name,
                        "VULFIX_RULES=%s\nVULFIX_ROOTS=%s\nVULFIX_OPTIONS=\n" % (
                            self.rules, self.root))
        # What the tree starts with.
        for _ in range(60):
            self.make()

    def set_rules(self, version, names, big_rule=None):
        text = rules_document(version, names, big_rule)
        self.host.write(self.good_rules, text)
        self.host.write(self.rules, text)

    def path(self, relative):
        return os.path.join(self.outside, "current", relative)

    def make(self):
        directory = "d%d" % self.random.randrange(4)
        os.makedirs(self.path(directory), exist_ok=True)
        name = self.random.choice(NAMES + ["x%d.txt" % self.random.randrange(50)])
        relative = directory + "/" + name
        with open(self.path(relative), "w") as out:
            out.write("x")
        self.files.add(relative)

    def churn_once(self):
        """One change: a file made, renamed or removed."""
        action = self.random.random()
        if action < 0.5 or len(self.files) < 10:
            self.make()
        elif action < 0.75:
            old = self.random.choice(sorted(self.files))
            new = os.path.dirname(old) + "/" + self.random.choice(NAMES)
            os.replace(self.path(old), self.path(new))
            self.files.discard(old)
            self.files.add(new)
        else:
            old = self.random.choice(sorted(self.files))
            os.unlink(self.path(old))
            self.files.discard(old)


class Fleet:
    def __init__(self, build_dir, scratch, cpack):
        self.build_dir = build_dir
        self.cpack = cpack
        self.scratch = scratch
        self.containers = []
        self.network = None
        self.collector = None
        self.watches = []

    def start(self):
        fleet.check_machine()
        fleet.clean_up(self.scratch)
        shutil.rmtree(self.scratch, ignore_errors=True)
        os.makedirs(self.scratch)
        debs = os.path.join(self.scratch, "debs")
        fleet.run([self.cpack, "-G", "DEB", "--config",
                   os.path.join(self.build_dir, "CPackConfig.cmake"), "-B", debs], timeout=300)
        root = fleet.cached_root(log)
        self.network = fleet.Network("vulfix-fleet-%d" % os.getpid(),
                                     addresses=[HOST_ADDRESS % n for n in (2, 3, 4)])
        with open(os.path.join(self.scratch, "netns"), "w") as out:
            out.write(self.network.name + "\n")
        bind_debs = [(os.path.join(debs), "/debs")]
        collector = fleet.Container("collector", root, self.scratch, self.network,
                                    binds=bind_debs, mask=["systemd-journal-upload.service"])
        self.containers.append(collector)
        hosts = {}
        for name, fanotify in (("host-a", False), ("host-b", True), ("host-c", True)):
            # Each host's folders on a file system of their own, as a host's disk is: a fanotify
            # watch marks that one, not this machine's, where everything else happens.
            data = os.path.join(self.scratch, name + "-data")
            os.makedirs(data)
            fleet.run(["mount", "-t", "tmpfs", "-o", "size=1g,mode=0755", "tmpfs-" + name, data])
            hosts[name] = fleet.Container(name, root, self.scratch, self.network,
                                          binds=bind_debs + [(data, "/srv/data")],
                                          fanotify=fanotify, mask=HOST_MASKS)
            hosts[name].data = data
            self.containers.append(hosts[name])
        for container in self.containers:
            container.boot()
        log("booted: " + ", ".join(
            "%s (%s)" % (c.name, c.machine_id) for c in self.containers))

        self.collector = fleet.Collector(collector)
        collector_deb = glob.glob(os.path.join(debs, "vulfix-fleet-collector_*.deb"))
        self.collector.setup(["/debs/" + os.path.basename(collector_deb[0])])
        for number, host in enumerate(hosts.values()):
            host.sh("dpkg -i /debs/libmorvilvulfix-plugin_*.deb /debs/vulfix-scan_*.deb",
                    timeout=120)
            fleet.send_to(host, "127.0.0.1", UPLOAD_URL % (HOST_ADDRESS % (number + 2)))
        self.watches = [
            Watch(hosts["host-a"], "vulfix-scan-watch", "a", hosts["host-a"].data),
            Watch(hosts["host-b"], "vulfix-scan-fswatch", "b", hosts["host-b"].data),
            Watch(hosts["host-c"], "vulfix-scan-watch", "c1", hosts["host-c"].data),
            Watch(hosts["host-c"], "vulfix-scan-fswatch", "c2", hosts["host-c"].data),
        ]
        for watch in self.watches:
            watch.prepare("v1")
            watch.host.exec(["systemctl", "start", watch.unit], timeout=120)
        log("watches started: " + ", ".join(
            "%s on %s" % (w.unit, w.host.name) for w in self.watches))

    def stop(self):
        for container in reversed(self.containers):
            try:
                container.stop()
            except Exception as error:  # noqa: BLE001: the others are stopped all the same
                log("stopping %s: %s" % (container.name, error))
        if self.network is not None:
            self.network.close()
        # The host's file systems, and anything a run with --keep left.
        fleet.clean_up(self.scratch)

    # The checks at a quiet point.

    def row(self, watch):
        rows = self.collector.query(
            "SELECT instance, coalesce(sync_seq, -1), last_seq, coalesce(sync_time::text, ''),"
            " coalesce(in_step, false), live FROM vulfix.digests"
            " WHERE host = %s AND watch = %s" % (fleet.quote(watch.host.machine_id),
                                                 fleet.quote(watch.unit)))
        return rows[0] if rows else None

    def stored_text(self, watch):
        out = self.collector.query_bytes(
            "SELECT encode(coalesce(string_agg(vulfix.text_form(path, path_bytes) || '\\x09'"
            " || vulfix.text_form(rule, rule_bytes) || '\\x0a', ''::bytea"
            " ORDER BY path_bytes, rule_bytes), ''), 'base64') FROM vulfix.matches"
            " WHERE host = %s AND watch = %s" % (fleet.quote(watch.host.machine_id),
                                                 fleet.quote(watch.unit)))
        return base64.b64decode(out.replace(b"\n", b""))

    def scanned_text(self, watch):
        out = watch.host.exec(["vulfix-scan", "--sort", watch.good_rules, watch.root],
                              check=False, timeout=120)
        if out.returncode not in (0, 1):
            raise RuntimeError("vulfix-scan on %s: %s" % (watch.host.name, out.stderr.decode()))
        return out.stdout

    def quiet_point(self, what, watches=None, sync=True, since=None):
        """Once the trees are quiet: a sync asked of each watch (SIGUSR2), then, within a bound,
        the rows equal to the host's scan and the last sync equal to the digest in SQL."""
        started = time.time() if since is None else since
        for watch in watches or self.watches:
            if sync:
                # The live set sent again, and a sync after it.
                watch.host.exec(["systemctl", "kill", "--kill-whom=main", "-s", "USR2",
                                 watch.unit], timeout=60)
        for watch in watches or self.watches:
            def in_step():
                row = self.row(watch)
                if row is None or row[4] != "t" or row[3] == "":
                    return None
                # A sync sent after the quiet point began.
                sync_time = self.collector.query(
                    "SELECT extract(epoch FROM sync_time) FROM vulfix.hosts"
                    " WHERE host = %s AND watch = %s" % (
                        fleet.quote(watch.host.machine_id), fleet.quote(watch.unit)))[0][0]
                if float(sync_time) < started - 0.002:
                    return None
                return self.stored_text(watch) == self.scanned_text(watch)
            try:
                fleet.wait_for("%s: %s in step" % (what, watch.unit), in_step, QUIET_DEADLINE_S)
            except TimeoutError:
                self.explain(watch)
                raise
            gaps = self.collector.query(
                "SELECT instance, missing_from, missing_to FROM vulfix.gaps WHERE host = %s AND watch = %s"
                " LIMIT 5" % (fleet.quote(watch.host.machine_id), fleet.quote(watch.unit)))
            if gaps:
                raise AssertionError("%s: %s: seq missing: %s" % (what, watch.unit, gaps))
            row = self.row(watch)
            log("%s: %s on %s in step: %s live, sync seq %s" % (
                what, watch.unit, watch.host.name, row[5], row[1]))
        rejected = self.collector.query("SELECT count(*) FROM vulfix.rejected")[0][0]
        if rejected != "0":
            raise AssertionError("%s: records rejected by the collector: %s" % (
                what, self.collector.query("SELECT error, left(record, 200) FROM vulfix.rejected"
                                           " LIMIT 3")))

    def explain(self, watch):
        stored = self.stored_text(watch).splitlines()
        scanned = self.scanned_text(watch).splitlines()
        log("%s: not in step: %s; %d rows stored, %d matches scanned" % (
            watch.unit, self.row(watch), len(stored), len(scanned)))
        for line in sorted(set(stored) ^ set(scanned))[:10]:
            log("  %s %r" % ("stored only " if line in stored else "scanned only",
                             line[:200]))
        status = watch.host.exec(["systemctl", "status", "--no-pager", "-n", "20", watch.unit],
                                 check=False)
        log(status.stdout.decode(errors="replace"))

    # The scenario.

    def churn(self, watches, seconds, rate):
        """Changes at a steady rate (`rate` a second in each tree) for `seconds`."""
        end = time.monotonic() + seconds
        step = 1.0 / rate
        tick = time.monotonic()
        while tick < end:
            for watch in watches:
                watch.churn_once()
            tick += step
            delay = tick - time.monotonic()
            if delay > 0:
                time.sleep(delay)  # a fixed wait is the point: changes at a steady rate, as a busy host makes them

    def instance(self, watch):
        row = self.row(watch)
        return row[0] if row else None

    def scenario(self):
        self.quiet_point("snapshot")

        self.churn(self.watches, 4, 50)
        self.quiet_point("files made, renamed and removed")

        since = time.time()
        for watch in self.watches:
            watch.set_rules("v2", NAMES[20:120])
        self.quiet_point("rules rewritten", sync=False, since=since)
        since = time.time()
        for watch in self.watches:
            watch.host.write(watch.rules, '{"/f001.conf": "half a document",')
        for watch in self.watches:
            fleet.wait_for("%s: the document refused" % watch.unit, lambda: b'"reject"' in (
                watch.host.exec(["journalctl", "-q", "-o", "cat", "-u", watch.unit,
                                 "--since", "@%d" % int(since)]).stdout), 30)
        self.churn(self.watches, 1, 50)
        self.quiet_point("rules refused, changes under the rules kept")
        since = time.time()
        for watch in self.watches:
            watch.set_rules("v3", NAMES[10:110])
        self.quiet_point("rules valid again", sync=False, since=since)

        # A root's link swapped: the watch starts again on what it leads to now.
        swapped = [self.watches[0], self.watches[1]]
        before = {w.unit: self.instance(w) for w in swapped}
        for watch in swapped:
            link = os.path.join(watch.outside, "current")
            os.symlink("v2", link + ".new")
            os.replace(link + ".new", link)
            watch.files = set()
            for _ in range(30):
                watch.make()
        for watch in swapped:
            fleet.wait_for("%s: a run on the swapped root" % watch.unit,
                           lambda: self.instance(watch) not in (None, before[watch.unit]), 60)
        self.quiet_point("a root's link swapped")

        for watch in self.watches[2:]:
            watch.host.exec(["systemctl", "restart", watch.unit], timeout=60)
        self.quiet_point("systemctl restart")

        victim = self.watches[1]
        before = self.instance(victim)
        victim.host.exec(["kill", "-9", str(victim.host.main_pid(victim.unit))])
        fleet.wait_for("%s: started again after kill -9" % victim.unit,
                       lambda: self.instance(victim) not in (None, before), 60)
        self.quiet_point("kill -9 of the watch")

        # A host's upload stopped: its changes wait in its journal, and come when it resumes.
        held = self.watches[0]
        held.host.exec(["systemctl", "stop", "rsyslog.service", "systemd-journal-upload.service"])
        self.churn([held], 2, 50)
        since = time.time()
        held.host.exec(["systemctl", "kill", "--kill-whom=main", "-s", "USR2", held.unit])
        if self.stored_text(held) == self.scanned_text(held):
            log("upload stopped: the changes happened to leave the rows as they were")
        held.host.exec(["systemctl", "start", "rsyslog.service", "systemd-journal-upload.service"])
        self.quiet_point("upload resumed (its backlog)", watches=[held], sync=False,
                         since=since)

        since = time.time()
        big = self.watches[2]
        rule = "".join(random.Random(7).choice("abcdefghij") for _ in range(1 << 20))
        big.set_rules("v4", NAMES[10:110], big_rule=rule)
        with open(big.path("d0/big.conf"), "w") as out:
            out.write("x")
        self.quiet_point("a rule text of 1 MB", watches=[big], sync=False, since=since)

        since = time.time()
        many = self.watches[1]
        names = ["s%05d.conf" % n for n in range(50000)]
        os.makedirs(many.path("many"), exist_ok=True)
        for name in names:
            open(many.path("many/" + name), "w").close()
        many.set_rules("v5", names)
        self.quiet_point("a snapshot of 50,000 matches", watches=[many], sync=False,
                         since=since)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--keep", action="store_true", help="leave the fleet running")
    args = parser.parse_args()
    required = os.environ.get("VULFIX_TEST_REQUIRE_FLEET") == "1"
    the_fleet = Fleet(os.path.abspath(args.build_dir), os.path.abspath(args.scratch), args.cpack)
    started = time.monotonic()
    try:
        the_fleet.start()
        the_fleet.scenario()
    except fleet.Unavailable as reason:
        print("fleet: cannot run here: %s" % reason, flush=True)
        return 1 if required else SKIP
    finally:
        if not args.keep:
            the_fleet.stop()
    log("passed in %.0f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
