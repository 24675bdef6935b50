"""The tree, the document and the watch process that the reload benchmarks share.

The tree is bench/make-tree.py's (every file name its own), with FILES files in DIRECTORIES
directories. The document has RULES keys, built as make-tree.py builds its documents: one in a
hundred keys a file of the tree, the others paths outside it, and, when asked, keys for files
that do not exist yet, each a name of its own in a directory of the tree picked at random, so
that a benchmark can make them and expect their records. The kinds of key are shuffled through
the document, as a document that grows by advisories holds them, and the files to make are
handed out in an order of their own (seeded), so that the first n of them, for any n, have their
keys spread through the whole document: the plug-in walks its list in document order, and files
handed out in the document's order would cost each later one a longer walk.
"""
import importlib
import json
import os
import random
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
make_tree = importlib.import_module("make-tree")
from report import cpu_model  # noqa: E402,F401  (the benchmarks print it from here)

LOAD = re.compile(r"loaded (\d+) rules? in ([0-9.]+) ms .*; (?:walked|asked \d+ known paths?|the document in force, asked nothing) in ([0-9.]+) ms; matches: "
                  r"(\d+) added, (\d+) changed, (\d+) withdrawn, (\d+) in force")
STATE = re.compile(r"state: .*; (\d+) events, .* (\d+) overflows, .* (\d+) walks of everything")


def make_corpus(work, files, directories, rules, written=0, present=None, seed=11):
    """Makes work/tree and work/rules.json; returns (tree, document, expected, n_present):
    expected maps each absolute path that a benchmark is to make, in the order to make them (one
    whose every beginning is spread through the document), to the rule text the document gives
    it; n_present keys are files of the tree (present, default one in a hundred), each of which
    costs every walk a query that the plug-in answers."""
    rng = random.Random(seed)
    per_dir = max(1, files // directories)
    paths = make_tree.tree_files(files, per_dir)
    tree = os.path.join(work, "tree")
    make_tree.make_files(tree, paths)
    folders = sorted({os.path.dirname(rel) for rel in paths})
    n_present = min(len(paths), max(1, rules // 100) if present is None else present)
    written = min(written, rules - n_present)
    kinds = ["present"] * n_present + ["written"] * written
    kinds += ["outside"] * (rules - len(kinds))
    rng.shuffle(kinds)
    present_keys = iter(rng.sample(paths, n_present))
    # Each file to make in a directory of its own choosing, all over the tree: a walk meets
    # some of them before it reaches their directory and some after.
    written_keys = iter(os.path.join(rng.choice(folders), "patch%07d.conf" % n)
                        for n in range(written))
    document = {}
    made = []
    for r, kind in enumerate(kinds):
        if kind == "present":
            key = "/" + next(present_keys)
        elif kind == "written":
            key = "/" + next(written_keys)
            made.append(key)
        else:
            key = make_tree.vendor_key(r)
        document[key] = make_tree.rule_text(r, rng)
    # The order in which they are made is not the document's, and no part of it is.
    rng.shuffle(made)
    path = os.path.join(work, "rules.json")
    with open(path, "w") as f:
        json.dump(document, f)
    expected = {tree + key: document[key] for key in made}
    return tree, path, expected, n_present


class Watch:
    """`vulfix-scan --watch` with its log lines read on a thread of their own, each with the
    time it was read, and its standard output handed line by line to on_record."""

    def __init__(self, command, on_record=None, timeout=300):
        self.timeout = timeout
        self.lines = []
        self.arrived = threading.Condition()
        self.started = time.perf_counter()
        self.process = subprocess.Popen(
            command, stdout=subprocess.PIPE if on_record else subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        threading.Thread(target=self._read_errors, daemon=True).start()
        if on_record:
            threading.Thread(target=self._read_records, args=(on_record,), daemon=True).start()

    def _read_errors(self):
        for line in self.process.stderr:
            now = time.perf_counter()
            with self.arrived:
                self.lines.append((now, line.decode(errors="replace")))
                self.arrived.notify_all()
        with self.arrived:
            self.lines.append((time.perf_counter(), None))
            self.arrived.notify_all()

    def _read_records(self, on_record):
        for line in self.process.stdout:
            on_record(time.perf_counter(), line)

    def seen(self):
        with self.arrived:
            return len(self.lines)

    def wait_for(self, pattern, since):
        """The first log line from index since on that matches pattern: (match, the time it was
        read, the index after it). A refused document or the end of the process ends the
        benchmark."""
        deadline = time.monotonic() + self.timeout
        with self.arrived:
            while True:
                for n in range(since, len(self.lines)):
                    when, line = self.lines[n]
                    if line is None:
                        sys.exit("the watcher ended")
                    if "keeping the rules" in line:
                        sys.exit("refused: " + line.strip())
                    found = pattern.search(line)
                    if found:
                        return found, when, n + 1
                since = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0:
                    sys.exit("no line matching %s in %d s" % (pattern.pattern, self.timeout))
                self.arrived.wait(left)

    def stop(self):
        self.process.terminate()
        self.process.wait()

    def finish(self):
        """Stops the watch and returns every log line it wrote, those of its end included."""
        self.stop()
        with self.arrived:
            self.arrived.wait_for(lambda: self.lines and self.lines[-1][1] is None, timeout=10)
            return [line for _, line in self.lines if line is not None]


def check_watches(source, directories):
    if source != "inotify":
        return
    with open("/proc/sys/fs/inotify/max_user_watches") as limit:
        if int(limit.read()) < directories + 1000:
            sys.exit("fs.inotify.max_user_watches is below %d: raise it for the run"
                     % (directories + 1000))
