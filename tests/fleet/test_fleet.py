#!/usr/bin/env python3
"""The fleet: hosts booted with systemd, the built packages installed inside, their watches'
records written to the journal (the shipped units' native form), taken from it by each host's own
rsyslog (vulfix-fleet-host) and sent over RELP and TLS, under the certificate the collector's
authority issued to the host, to the collector's own rsyslog and PostgreSQL 15
(vulfix-fleet-collector), and checked at every quiet point: each watch's rows in PostgreSQL are
what `vulfix-scan --sort` prints on its host, its last sync is the digest computed in SQL, and no
seq is missing in its run.

Its adversaries: a machine that was never enrolled, and an unprivileged user on an enrolled
host, each forging records; a cloned image (another host with the same machine id); and each
fault of a part: the collector's rsyslog killed and restarted while PostgreSQL is down, its
loaders killed as they apply a backlog, its spool's disk full, a host's rsyslog killed and stopped
while its link is down, a host rebooted while the collector is away, a watch's unit left failed. After each fault the rows are the hosts' scans
again without a snapshot asked of any watch (SIGUSR2): the records are all there.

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
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402

SKIP = 77
# Each host reaches the collector at an address of its own on the loopback, so that its link alone
# can be cut (fleet.Network.cut()).
COLLECTOR_ADDRESS = "127.0.1.%d"
HOST_MASKS = ["postgresql.service", "postgresql@15-main.service"]
NAMES = ["f%03d.conf" % n for n in range(120)]
QUIET_DEADLINE_S = 120
# The watches' --sync-interval, and the store's sync_interval setting: a feed is stale after two.
SYNC_INTERVAL_S = 5
# How soon after a fault's end the rows are the hosts' scans again.
AFTER_FAULT_S = 30


def log(message):
    print("fleet: " + message, flush=True)


def rules_document(version, names, big_rule=None, huge_rule=None):
    rules = {"/" + name: "%s rule %s" % (version, name) for name in names}
    if big_rule is not None:
        rules["/big.conf"] = big_rule
    if huge_rule is not None:
        rules["/huge.conf"] = huge_rule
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
                        "VULFIX_RULES=%s\nVULFIX_ROOTS=%s\nVULFIX_OPTIONS=--sync-interval=%d\n" % (
                            self.rules, self.root, SYNC_INTERVAL_S))
        # What the tree starts with.
        for _ in range(60):
            self.make()

    def set_rules(self, version, names, big_rule=None, huge_rule=None):
        text = rules_document(version, names, big_rule, huge_rule)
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
        self.hosts = {}
        self.address = {}  # the collector's address as each host reaches it
        self.watches = []
        self.rejections = 0  # the records the scenario forged so far, each kept in rejected

    def start(self):
        fleet.check_machine()
        fleet.clean_up(self.scratch)
        shutil.rmtree(self.scratch, ignore_errors=True)
        os.makedirs(self.scratch)
        debs = os.path.join(self.scratch, "debs")
        fleet.run([self.cpack, "-G", "DEB", "--config",
                   os.path.join(self.build_dir, "CPackConfig.cmake"), "-B", debs], timeout=300)
        root = fleet.cached_root(log)
        names = ["host-a", "host-b", "host-c", "host-d", "rogue", "collector"]
        self.network = fleet.Network(
            "vulfix-fleet-%d" % os.getpid(),
            addresses=[COLLECTOR_ADDRESS % (n + 2) for n in range(len(names))])
        self.address["collector"] = COLLECTOR_ADDRESS % (names.index("collector") + 2)
        with open(os.path.join(self.scratch, "netns"), "w") as out:
            out.write(self.network.name + "\n")
        bind_debs = [(os.path.join(debs), "/debs")]
        collector = fleet.Container("collector", root, self.scratch, self.network,
                                    binds=bind_debs)
        self.containers.append(collector)
        # host-d is host-a's image cloned: its machine id is host-a's.
        for number, (name, fanotify) in enumerate(
                (("host-a", False), ("host-b", True), ("host-c", True), ("host-d", False),
                 ("rogue", False))):
            # Each host's folders on a file system of their own, as a host's disk is: a fanotify
            # watch marks that one, not this machine's, where everything else happens.
            data = os.path.join(self.scratch, name + "-data")
            os.makedirs(data)
            fleet.run(["mount", "-t", "tmpfs", "-o", "size=1g,mode=0755", "tmpfs-" + name, data])
            host = fleet.Container(
                name, root, self.scratch, self.network, binds=bind_debs + [(data, "/srv/data")],
                fanotify=fanotify, mask=HOST_MASKS,
                machine_id=self.hosts["host-a"].machine_id if name == "host-d" else None)
            host.data = data
            self.address[name] = COLLECTOR_ADDRESS % (number + 2)
            self.hosts[name] = host
            self.containers.append(host)
        for container in self.containers:
            container.boot()
        log("booted: " + ", ".join(
            "%s (%s)" % (c.name, c.machine_id) for c in self.containers))

        self.collector = fleet.Collector(collector)
        collector_deb = glob.glob(os.path.join(debs, "vulfix-fleet-collector_*.deb"))
        self.collector.setup(["/debs/" + os.path.basename(collector_deb[0])], SYNC_INTERVAL_S)
        for name, host in self.hosts.items():
            host.sh("dpkg -i /debs/libmorvilvulfix-plugin_*.deb /debs/vulfix-scan_*.deb"
                    " /debs/vulfix-fleet-host_*.deb", timeout=120)
            if name != "rogue":
                port = self.collector.enrol(host, self.address[name])
                log("%s enrolled: port %d, to %s" % (name, port, self.address[name]))
        # The collector a host of the fleet too: its two rsyslogs share no file.
        collector.sh("dpkg -i /debs/vulfix-fleet-host_*.deb", timeout=120)
        self.collector.enrol(collector, self.address["collector"])
        self.watches = [
            Watch(self.hosts["host-a"], "vulfix-scan-watch", "a", self.hosts["host-a"].data),
            Watch(self.hosts["host-b"], "vulfix-scan-fswatch", "b", self.hosts["host-b"].data),
            Watch(self.hosts["host-c"], "vulfix-scan-watch", "c1", self.hosts["host-c"].data),
            Watch(self.hosts["host-c"], "vulfix-scan-fswatch", "c2", self.hosts["host-c"].data),
            # The clone's watch: the same unit as host-a's, on a tree of its own.
            Watch(self.hosts["host-d"], "vulfix-scan-watch", "a", self.hosts["host-d"].data),
        ]
        for watch in self.watches:
            watch.prepare("v1")
            watch.host.exec(["systemctl", "enable", "--now", watch.unit], timeout=120)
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

    def feed_of(self, watch):
        """The watch's feed: its host's peer and its unit, in the host's latest boot."""
        return ("(SELECT feed FROM vulfix.feeds WHERE peer = %s AND watch = %s"
                " ORDER BY created DESC LIMIT 1)" % (fleet.quote(watch.host.name),
                                                     fleet.quote(watch.unit)))

    def row(self, watch):
        rows = self.collector.query(
            "SELECT instance, coalesce(sync_seq, -1), last_seq,"
            " coalesce(extract(epoch FROM sync_time)::text, ''), coalesce(in_step, false), live"
            " FROM vulfix.digests WHERE feed = %s" % self.feed_of(watch))
        return rows[0] if rows else None

    def stored_text(self, watch):
        out = self.collector.query_bytes(
            "SELECT encode(coalesce(string_agg(vulfix.text_form(path, path_bytes) || '\\x09'"
            " || coalesce(vulfix.text_form(rule, rule_bytes), '(too long)') || '\\x0a', ''::bytea"
            " ORDER BY path_bytes), ''), 'base64') FROM vulfix.matches"
            " WHERE feed = %s" % self.feed_of(watch))
        return base64.b64decode(out.replace(b"\n", b""))

    def scanned_text(self, watch):
        out = watch.host.exec(["vulfix-scan", "--sort", watch.good_rules, watch.root],
                              check=False, timeout=120)
        if out.returncode not in (0, 1):
            raise RuntimeError("vulfix-scan on %s: %s" % (watch.host.name, out.stderr.decode()))
        return out.stdout

    def quiet_point(self, what, watches=None, sync=True, since=None, deadline_s=QUIET_DEADLINE_S,
                    toolong=(), cut_since=None):
        """Once the trees are quiet: a sync asked of each watch (SIGUSR2) unless `sync` is
        false (the watches' own, every SYNC_INTERVAL_S, then tell), then, within `deadline_s`,
        the rows equal to the host's scan, the last sync equal to the digest in SQL, no gap.
        `toolong`: the paths whose rule text is too long to carry, held by its digest alone.
        `cut_since`: a full disk cut records since then, each rejected once a record after it
        ends its line (at most one a host's file)."""
        started = time.time() if since is None else since
        for watch in watches or self.watches:
            if sync:
                # The live set sent again, and a sync after it.
                watch.host.exec(["systemctl", "kill", "--kill-whom=main", "-s", "USR2",
                                 watch.unit], timeout=60)
        for watch in watches or self.watches:
            def in_step():
                row = self.row(watch)
                # A sync sent after the quiet point began, in step with the rows.
                if row is None or row[4] != "t" or row[3] == "" or float(row[3]) < started - 0.002:
                    return None
                scanned = self.scanned_text(watch)
                for path in toolong:
                    scanned = re.sub(re.escape(path.encode()) + b"\t[^\n]*\n",
                                     path.encode() + b"\t(too long)\n", scanned)
                return self.stored_text(watch) == scanned
            try:
                fleet.wait_for("%s: %s on %s in step" % (what, watch.unit, watch.host.name),
                               in_step, deadline_s)
            except TimeoutError:
                self.explain(watch)
                raise
            gaps = self.collector.query(
                "SELECT instance, missing_from, missing_to FROM vulfix.gaps WHERE feed = %s"
                " LIMIT 5" % self.feed_of(watch))
            if gaps:
                raise AssertionError("%s: %s: seq missing: %s" % (what, watch.unit, gaps))
            row = self.row(watch)
            log("%s: %s on %s in step: %s live, sync seq %s" % (
                what, watch.unit, watch.host.name, row[5], row[1]))
        if cut_since is not None:
            cut = int(self.collector.query(
                "SELECT count(*) FROM vulfix.rejected WHERE stored > to_timestamp(%f)"
                " AND error LIKE '%%invalid input syntax for type json%%'" % cut_since)[0][0])
            peers = int(self.collector.query("SELECT count(*) FROM vulfix.enrolled")[0][0])
            if cut > peers:
                raise AssertionError("%s: %d records cut, more than one a host" % (what, cut))
            self.rejections += cut
            log("%s: %d cut records rejected" % (what, cut))
        rejected = int(self.collector.query("SELECT count(*) FROM vulfix.rejected")[0][0])
        if rejected != self.rejections:
            raise AssertionError("%s: %d records rejected by the collector, %d forged: %s" % (
                what, rejected, self.rejections, self.collector.query(
                    "SELECT peer, unit, error, left(envelope, 200) FROM vulfix.rejected"
                    " ORDER BY id DESC LIMIT 3")))

    def explain(self, watch):
        stored = self.stored_text(watch).splitlines()
        scanned = self.scanned_text(watch).splitlines()
        log("%s: not in step: %s; %d rows stored, %d matches scanned" % (
            watch.unit, self.row(watch), len(stored), len(scanned)))
        for line in sorted(set(stored) ^ set(scanned))[:10]:
            log("  %s %r" % ("stored only " if line in stored else "scanned only",
                             line[:200]))
        for unit in (watch.unit, "vulfix-fleet-forward.service"):
            status = watch.host.exec(["systemctl", "status", "--no-pager", "-n", "20", unit],
                                     check=False)
            log(status.stdout.decode(errors="replace"))
        log(self.collector.container.exec(
            ["systemctl", "status", "--no-pager", "-n", "20", "vulfix-fleet-collect.service"] +
            fleet.Collector.LOADERS, check=False).stdout.decode(errors="replace"))
        log("health: %s" % self.collector.query("TABLE vulfix.health"))
        log("collector: %s" % self.collector.query(
            "SELECT * FROM vulfix.collector_faults LIMIT 5"))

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

    def runs(self):
        """Each feed and its current run: what forged records must not change."""
        return self.collector.query("SELECT feed, instance FROM vulfix.feeds ORDER BY feed")

    def scenario(self):
        self.quiet_point("snapshot")
        self.forgeries()
        self.clone()

        self.churn(self.watches, 4, 50)
        self.quiet_point("files made, renamed and removed", sync=False)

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
        self.quiet_point("rules refused, changes under the rules kept", sync=False)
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
        self.quiet_point("a root's link swapped", sync=False)

        for watch in self.watches[2:4]:
            watch.host.exec(["systemctl", "restart", watch.unit], timeout=60)
        self.quiet_point("systemctl restart", sync=False)

        victim = self.watches[1]
        before = self.instance(victim)
        victim.host.exec(["kill", "-9", str(victim.host.main_pid(victim.unit))])
        fleet.wait_for("%s: started again after kill -9" % victim.unit,
                       lambda: self.instance(victim) not in (None, before), 60)
        self.quiet_point("kill -9 of the watch", sync=False)

        self.collector_faults()
        self.host_faults()
        self.failed_unit()

        since = time.time()
        big = self.watches[2]
        # A rule text of 1 MB arrives whole; one of 5 MiB is too long to carry, and arrives as
        # its digest and size.
        rule = "".join(random.Random(7).choice("abcdefghij") for _ in range(1 << 20))
        huge = "".join(random.Random(8).choice("abcdefghij") for _ in range(5 << 20))
        big.set_rules("v4", NAMES[10:110], big_rule=rule, huge_rule=huge)
        for name in ("d0/big.conf", "d0/huge.conf"):
            with open(big.path(name), "w") as out:
                out.write("x")
        huge_path = big.root + "/d0/huge.conf"
        self.quiet_point("a rule text of 1 MB, and one of 5 MiB", watches=[big], sync=False,
                         since=since, toolong=[huge_path])
        held = self.collector.query(
            "SELECT rule_sha256, rule_size FROM vulfix.matches WHERE feed = %s AND path = %s" % (
                self.feed_of(big), fleet.quote(huge_path)))
        if held != [[hashlib.sha256(huge.encode()).hexdigest(), str(len(huge))]]:
            raise AssertionError("the 5 MiB rule text is held as %s" % held)

        # A machine that is the collector and a host stops both at once, neither waiting on the
        # other's files.
        c = self.collector.container
        c.exec(["systemctl", "stop", "vulfix-fleet-forward.service", "vulfix-fleet-collect.service"],
               timeout=60)
        results = c.exec(["systemctl", "show", "-P", "Result", "vulfix-fleet-forward.service",
                          "vulfix-fleet-collect.service"]).stdout.split()
        if results != [b"success", b"success"]:
            raise AssertionError("the collector's two rsyslogs stopped with %s" % results)
        c.exec(["systemctl", "start", "vulfix-fleet-collect.service",
                "vulfix-fleet-forward.service"])

        since = time.time()
        many = self.watches[1]
        names = ["s%05d.conf" % n for n in range(50000)]
        os.makedirs(many.path("many"), exist_ok=True)
        for name in names:
            open(many.path("many/" + name), "w").close()
        many.set_rules("v5", names)
        self.quiet_point("a snapshot of 50,000 matches", watches=[many], sync=False,
                         since=since)

    # The adversaries.

    def forgeries(self):
        """Records forged by a machine never enrolled, and by an unprivileged user on an enrolled
        host: none applied; the user's each in vulfix.rejected with the reason, the machine's
        connections refused at their handshake, each in vulfix.collector_faults."""
        victim = self.watches[0]  # host-a's
        runs = self.runs()
        forged_run = os.urandom(16).hex()
        records = [
            {"event": "start", "seq": 0, "generation": 10 ** 15, "rules": 1, "sha256": "0" * 64,
             "roots": ["/"], "snapshot": True},
            {"event": "match", "seq": 1, "generation": 10 ** 15, "path": "/etc/shadow-planted",
             "rule": "planted"},
            {"event": "sync", "seq": 2, "generation": 10 ** 15, "live": 1, "sha256": "0" * 64},
        ]
        for record in records:
            record.update(time="2027-01-05T00:00:00.000Z", instance=forged_run, host="host-a",
                          machine=victim.host.machine_id)
        # The user: entries of the journal's native protocol that say all a watch's do.
        for record in records:
            victim.host.exec(
                ["systemd-run", "--uid=65534", "--gid=65534", "--wait", "--pipe", "-q",
                 "logger", "--journald"], input=(
                    "MESSAGE=%s\nSYSLOG_IDENTIFIER=vulfix-scan\nVULFIX_EVENT=%s\n"
                    "VULFIX_SEQ=%d\n" % (json.dumps(record), record["event"],
                                          record["seq"])).encode(), timeout=60)
        self.rejections += len(records)
        fleet.wait_for("the user's forged records rejected", lambda: int(self.collector.query(
            "SELECT count(*) FROM vulfix.rejected WHERE peer = 'host-a'"
            " AND error LIKE 'not written by a watch''s unit: unit run-%.service, %'"
            " AND error LIKE '%, uid 65534'")[0][0]) == len(records), 30)
        # The machine: an authority of its own, a certificate for host-a's name from it, and a
        # rsyslog sent to host-a's port that does not check whom it speaks to; then the same
        # without TLS.
        rogue = self.hosts["rogue"]
        port = self.collector.query("SELECT port FROM vulfix.enrolled WHERE peer = 'host-a'")[0][0]
        # Whom it speaks to it pins by the collector's certificate, which anyone may read.
        collector = "SHA1:" + self.collector.container.sh(
            "openssl x509 -in /etc/vulfix-fleet/collector.crt -noout -fingerprint -sha1"
        ).stdout.decode().strip().split("=", 1)[1]
        rogue.sh(
            "set -e; install -d -m 700 /etc/vulfix-fleet; cd /etc/vulfix-fleet;"
            " openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30"
            "  -subj /CN=collector.fleet -keyout ca.key -out ca.crt 2>/dev/null;"
            " openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
            "  -subj /CN=host-a -keyout host.key -out host.csr 2>/dev/null;"
            " openssl x509 -req -in host.csr -CA ca.crt -CAkey ca.key -set_serial 7 -days 30"
            "  -out host.crt 2>/dev/null;"
            " sed -e 's/@COLLECTOR@/%s/' -e 's/@PORT@/%s/' -e 's/@COLLECTOR_NAME@/collector.fleet/'"
            "  -e 's/tls.authmode=\"name\"/tls.authmode=\"fingerprint\"/'"
            "  -e 's/\\[\"collector.fleet\"\\]/[\"%s\"]/'"
            "  /usr/share/vulfix-fleet-host/rsyslog-vulfix-fleet-host.conf > forward.conf;"
            " systemctl restart vulfix-fleet-forward.service" % (self.address["rogue"], port,
                                                                 collector))
        rogue.write("/etc/vulfix-fleet/plain.conf", (
            'global(workDirectory="/var/tmp")\n'
            'module(load="imjournal" StateFile="plain.state" IgnorePreviousMessages="off")\n'
            'module(load="omrelp")\n'
            'action(type="omrelp" target="%s" port="%s" template="RSYSLOG_SyslogProtocol23Format"'
            ' action.resumeRetryCount="-1" action.resumeInterval="1")\n' % (
                self.address["rogue"], port)))
        for record in records:
            rogue.exec(["logger", "--journald"], input=(
                "MESSAGE=%s\nSYSLOG_IDENTIFIER=vulfix-scan\nVULFIX_EVENT=%s\n" % (
                    json.dumps(record), record["event"])).encode())
        rogue.exec(["systemd-run", "--unit=plain-relp", "rsyslogd", "-n", "-iNONE", "-f",
                    "/etc/vulfix-fleet/plain.conf"])
        fleet.wait_for("the machine's connections refused", lambda: int(self.collector.query(
            "SELECT count(*) FROM vulfix.collector_log WHERE message ~* 'auth|tls|certificate'"
        )[0][0]) >= 2, 60)
        rogue.exec(["systemctl", "stop", "vulfix-fleet-forward.service", "plain-relp.service"])
        planted = self.collector.query(
            "SELECT count(*) FROM vulfix.matches WHERE path LIKE '/etc/shadow-planted%'")
        if self.runs() != runs or planted != [["0"]]:
            raise AssertionError("forged records applied: runs %s, then %s; %s planted" % (
                runs, self.runs(), planted))
        self.quiet_point("forged records refused", sync=False)
        log("the machine refused: %s" % self.collector.query(
            "SELECT message FROM vulfix.collector_log WHERE message ~* 'auth|tls|certificate'"
            " ORDER BY id LIMIT 2"))

    def clone(self):
        """host-d, host-a's image cloned and enrolled again: both feeds kept, each its own
        host's, and both in vulfix.conflicts."""
        clones = self.collector.query(
            "SELECT kind, peer FROM vulfix.conflicts ORDER BY peer")
        if clones != [["machine", "host-a"], ["machine", "host-d"]]:
            raise AssertionError("the clone is not shown: %s" % clones)
        self.quiet_point("a cloned machine id", watches=[self.watches[0], self.watches[4]],
                         sync=False)

    def fault(self, what, during, watches=None, churn=True):
        """Churn while `during` runs (it returns once the fault has ended), then the rows are
        the hosts' scans within AFTER_FAULT_S, without any SIGUSR2."""
        watches = watches or self.watches
        started = time.monotonic()
        during(lambda: self.churn(watches, 2, 25) if churn else None)
        ended = time.time()
        self.quiet_point(what, watches=watches, sync=False, since=ended,
                         deadline_s=AFTER_FAULT_S)
        log("%s: in step %.1f s after the fault's end (%.1f s in all)" % (
            what, time.time() - ended, time.monotonic() - started))

    def collector_faults(self):
        c = self.collector.container
        service = "vulfix-fleet-collect.service"

        def database_down(step):
            c.exec(["systemctl", "stop", "postgresql@15-main"])
            step()
            step()
            return step

        def killed(churn):
            step = database_down(churn)
            c.exec(["systemctl", "kill", "-s", "KILL", service])
            fleet.wait_for("the collector's rsyslog started again", lambda: c.exec(
                ["systemctl", "is-active", service], check=False).returncode == 0, 30)
            step()
            c.exec(["systemctl", "start", "postgresql@15-main"])
        self.fault("the collector's rsyslog killed while PostgreSQL is down", killed)

        def restarted(churn):
            database_down(churn)
            c.exec(["systemctl", "restart", service], timeout=60)
            churn()
            c.exec(["systemctl", "start", "postgresql@15-main"])
        self.fault("the collector's rsyslog restarted while PostgreSQL is down", restarted)

        def loaders_killed(churn):
            # A backlog in the spool while the database is away, then every loader killed
            # while it applies it: what they had not committed they read again.
            c.exec(["systemctl", "stop", "postgresql@15-main"])
            watch = self.watches[0]
            names = ["full%04d-%s.conf" % (n, "x" * 200) for n in range(3000)]
            watch.set_rules("v3", NAMES[10:110] + names)
            os.makedirs(watch.path("full"), exist_ok=True)
            for name in names:
                open(watch.path("full/" + name), "w").close()
            # (A record's path is escaped twice in its line: its slashes too.)
            fleet.wait_for("the backlog in the spool", lambda: int(c.sh(
                "cat /var/lib/vulfix-fleet/collect/spool/host-a/*.log | grep -c 'full[0-9]*-xxx'"
                " || true").stdout) >= len(names), 60)
            churn()
            c.exec(["systemctl", "start", "postgresql@15-main"])
            fleet.wait_for("the backlog being applied", lambda: int(self.collector.query(
                "SELECT count(*) FROM vulfix.matches WHERE path LIKE '%/full/full%'")[0][0]) > 0,
                60)
            c.exec(["systemctl", "kill", "-s", "KILL"] + fleet.Collector.LOADERS)
            churn()
        self.fault("the spool's backlog, its loaders killed as they apply it", loaders_killed)
        self.disk_full()

    def disk_full(self):
        """The spool's disk filled by something else while the database is away: rsyslog 8.2302
        drops each record it acknowledged and cannot write, saying so at err (its write error,
        in vulfix.collector_faults); the part of one it wrote is in vulfix.rejected, cut. Each
        loss shows as a gap; a snapshot makes it good."""
        c = self.collector.container
        service = "vulfix-fleet-collect.service"
        self.drain_spool()
        # The small disk's files take the names of the disk's (a quarter of an hour each): the
        # store's places in the disk's are put back once it is unmounted, else the loaders read
        # them again from their start (copies, dropped; but each forged record rejected again).
        places = self.collector.query("SELECT file, inode, \"offset\" FROM vulfix.loaded")
        c.sh("mount -t tmpfs -o size=64m tmpfs-spool /var/lib/vulfix-fleet/collect &&"
             " chmod 700 /var/lib/vulfix-fleet/collect")
        c.exec(["systemctl", "start", service] + fleet.Collector.LOADERS)
        c.exec(["systemctl", "stop", "postgresql@15-main"])
        self.churn(self.watches, 2, 25)
        full = time.time()
        c.sh("dd if=/dev/zero of=/var/lib/vulfix-fleet/collect/filler bs=1M 2>/dev/null;"
             " test \"$(df --output=avail /var/lib/vulfix-fleet/collect | tail -1)\" -lt 64")
        self.churn(self.watches, 4, 25)
        c.exec(["rm", "/var/lib/vulfix-fleet/collect/filler"])
        c.exec(["systemctl", "start", "postgresql@15-main"])
        fleet.wait_for("the full disk said", lambda: int(self.collector.query(
            "SELECT count(*) FROM vulfix.collector_log WHERE severity = 'err'"
            " AND message LIKE '%%No space left on device%%' AND stored > to_timestamp(%f)" % full
        )[0][0]) > 0, 60)
        said = int(self.collector.query(
            "SELECT count(*) FROM vulfix.collector_log WHERE severity = 'err'"
            " AND message LIKE '%%No space left on device%%' AND stored > to_timestamp(%f)" % full
        )[0][0])
        fleet.wait_for("the queue drained", lambda: self.collector.query(
            "SELECT count(*) FROM vulfix.health WHERE sync_age < interval '%d s'" % (
                SYNC_INTERVAL_S * 2)) == [[str(len(self.watches))]], 60)
        lost = self.collector.query(
            "SELECT coalesce(sum(missing_to - missing_from + 1), 0) FROM vulfix.gaps")[0][0]
        log("the spool's disk full: %s records lost, each in vulfix.gaps; %d write errors said"
            % (lost, said))
        self.quiet_point("the spool's disk full, made good by a snapshot", cut_since=full)
        # The spool (records still come: the watches' syncs) back on the collector's own disk,
        # once the loaders have applied every file of the small one.
        self.drain_spool()
        c.exec(["umount", "/var/lib/vulfix-fleet/collect"])
        for file, inode, offset in places:
            self.collector.query("UPDATE vulfix.loaded SET inode = %s, \"offset\" = %s"
                                 " WHERE file = %s" % (inode, offset, fleet.quote(file)))
        c.exec(["systemctl", "start", service] + fleet.Collector.LOADERS)

    def drain_spool(self):
        """The collector's rsyslog stopped, then its loaders once they have applied every line
        of the spool (each file's size is the offset committed of it)."""
        c = self.collector.container
        c.exec(["systemctl", "stop", "vulfix-fleet-collect.service"])

        def applied():
            sizes = dict(line.rsplit(" ", 1) for line in c.sh(
                "cd /var/lib/vulfix-fleet/collect/spool 2>/dev/null &&"
                " find . -name '*.log' -printf '%P %s\\n' || true").stdout.decode().splitlines())
            loaded = dict(self.collector.query(
                "SELECT split_part(file, ':', 2), \"offset\" FROM vulfix.loaded"))
            return all(loaded.get(name) == size for name, size in sizes.items())
        fleet.wait_for("the spool applied", applied, 60)
        c.exec(["systemctl", "stop"] + fleet.Collector.LOADERS)

    def host_faults(self):
        a, b, c = self.hosts["host-a"], self.hosts["host-b"], self.hosts["host-c"]
        forward = "vulfix-fleet-forward.service"

        def killed(churn):
            self.network.cut(self.address["host-b"])
            churn()
            b.exec(["systemctl", "kill", "-s", "KILL", forward])
            churn()
            self.network.mend(self.address["host-b"])
        self.fault("host-b's rsyslog killed while its link is down", killed,
                   watches=[self.watches[1]])

        def stopped(churn):
            self.network.cut(self.address["host-c"])
            churn()
            c.exec(["systemctl", "stop", forward], timeout=60)
            result = c.exec(["systemctl", "show", "-P", "Result", forward]).stdout.strip()
            if result != b"success":
                raise AssertionError("host-c's rsyslog stopped with the link down: %s" % result)
            churn()
            c.exec(["systemctl", "start", forward])
            self.network.mend(self.address["host-c"])
        self.fault("host-c's rsyslog stopped while its link is down", stopped,
                   watches=self.watches[2:4])

        def rebooted(churn):
            self.collector.container.exec(["systemctl", "stop", "vulfix-fleet-collect.service"])
            churn()
            a.reboot()
            churn()
            self.collector.container.exec(["systemctl", "start", "vulfix-fleet-collect.service"])
        self.fault("host-a rebooted while the collector is away", rebooted,
                   watches=[self.watches[0]])
        boots = self.collector.query("SELECT count(*) FROM vulfix.feeds WHERE peer = 'host-a'")
        if boots != [["1"]]:
            raise AssertionError("host-a's boot before the reboot is kept: %s" % boots)

    def failed_unit(self):
        """A watch's unit left failed by its start limit (here one start in its interval), as a
        watch that crashes at each start: its feed is stale within twice the sync interval."""
        watch = self.watches[3]
        dropin = "/run/systemd/system/%s.d/limit.conf" % watch.unit
        watch.host.write(dropin, "[Unit]\nStartLimitBurst=1\n")
        watch.host.exec(["systemctl", "daemon-reload"])
        # Killed until its start limit leaves it failed (a unit crashing at each start).
        for _ in range(3):
            pid = watch.host.main_pid(watch.unit)
            watch.host.exec(["kill", "-9", str(pid)])

            def settled():
                state = watch.host.exec(["systemctl", "is-failed", watch.unit],
                                        check=False).stdout.strip()
                if state == b"failed":
                    return "failed"
                if state == b"active" and watch.host.main_pid(watch.unit) not in (0, pid):
                    return "started"
                return None
            if fleet.wait_for("%s failed or started again" % watch.unit, settled, 60) == "failed":
                break
        failed = time.monotonic()
        fleet.wait_for("%s stale" % watch.unit, lambda: self.collector.query(
            "SELECT state FROM vulfix.health WHERE feed = %s" % self.feed_of(watch)) == [
                ["stale"]], 2 * SYNC_INTERVAL_S + 5)
        log("%s left failed: stale %.1f s later (the sync interval %d s)" % (
            watch.unit, time.monotonic() - failed, SYNC_INTERVAL_S))
        watch.host.exec(["rm", dropin])
        watch.host.exec(["systemctl", "daemon-reload"])
        watch.host.exec(["systemctl", "reset-failed", watch.unit])
        watch.host.exec(["systemctl", "start", watch.unit], timeout=120)
        self.quiet_point("the failed unit started again", watches=[watch], sync=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--keep", action="store_true", help="leave the fleet running")
    parser.add_argument("--start-only", action="store_true",
                        help="start the fleet, and run no scenario (with --keep, to look at it)")
    args = parser.parse_args()
    required = os.environ.get("VULFIX_TEST_REQUIRE_FLEET") == "1"
    the_fleet = Fleet(os.path.abspath(args.build_dir), os.path.abspath(args.scratch), args.cpack)
    started = time.monotonic()
    try:
        the_fleet.start()
        if not args.start_only:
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
