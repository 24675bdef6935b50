#!/usr/bin/env python3
"""Makes a file tree and a matching rule document for the scan benchmark.

make-tree.py DIR FILES RULES [SEED]: DIR/tree holds FILES empty files spread over nested
directories; DIR/rules.json holds RULES rules whose keys are absolute-looking paths ending in
file names that are mostly unique, one in a hundred present in the tree; DIR/pass2000.json the
same number, one in five present. DIR/hot.json holds the
same rules with every file name of the tree in the set, the case that walks the whole list.
DIR/common and DIR/common.json are the matching-bound case: every path passes the filter.
"""
import json
import os
import random
import sys


def tree_files(n_files, per_dir=50):
    """The tree's files, relative to it: per_dir to a directory, a hundred directories to a
    folder, every file name its own."""
    files = []
    for i in range(n_files):
        d = i // per_dir
        files.append(os.path.join("d%03d" % (d // 100), "s%05d" % d, "file%07d.dat" % i))
    return files


def make_files(tree, files):
    """Makes the empty files (relative to tree) and the directories they lie in."""
    made = set()
    for rel in files:
        path = os.path.join(tree, rel)
        folder = os.path.dirname(path)
        if folder not in made:
            os.makedirs(folder, exist_ok=True)
            made.add(folder)
        open(path, "wb").close()


def vendor_key(r):
    """The key of rule r when it names no file of the tree: a path outside it."""
    return "/opt/vendor%03d/pkg%05d/lib/module%06d.so" % (r % 97, r, r)


def rule_text(r, rng):
    return "fix-%06d: replace with patched build, see advisory %d" % (r, rng.randrange(10**6))


def main():
    out, n_files, n_rules = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 7)
    tree = os.path.join(out, "tree")
    files = tree_files(n_files)
    if not os.path.isdir(tree):
        make_files(tree, files)
    def rule_document(every):
        """RULES rules, one in `every` keyed by a file of the tree (whose file name then passes
        the filter), the others by paths outside it."""
        present = iter(rng.sample(files, n_rules // every + 1))
        rules = {}
        for r in range(n_rules):
            key = "/" + next(present) if r % every == 0 else vendor_key(r)
            rules[key] = rule_text(r, rng)
        return rules

    rules = rule_document(100)
    with open(os.path.join(out, "rules.json"), "w") as f:
        json.dump(rules, f)
    # The same number of rules, a fifth of them keyed by files of the tree.
    with open(os.path.join(out, "pass2000.json"), "w") as f:
        json.dump(rule_document(5), f)
    # The matching-bound case: DIR/common holds 50,000 files whose names are 2,000 names over
    # and over, and DIR/common.json keys by those names, in another order: every path passes
    # the filter and walks about half the list to its rule.
    common = os.path.join(out, "common")
    names = ["name%04d.conf" % n for n in range(2000)]
    if not os.path.isdir(common):
        for i in range(50000):
            path = os.path.join(common, "c%02d" % (i // 5000), "s%04d" % (i // 25), names[i % 2000])
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "wb").close()
    shuffled = list(names)
    rng.shuffle(shuffled)
    with open(os.path.join(out, "common.json"), "w") as f:
        json.dump({name: "common-" + name for name in shuffled}, f)
    # The slow case: every one of these paths passes the file-name filter, and no key occurs in
    # it, so each query walks the whole list of 10,000 rules.
    hot_rules = dict(rules)
    hot_paths = []
    for i in range(0, n_files, max(1, n_files // 2000)):
        hot_rules["/elsewhere/" + os.path.basename(files[i])] = "hot-%d" % i
        hot_paths.append(os.path.join(tree, files[i]))
    with open(os.path.join(out, "hot.json"), "w") as f:
        json.dump(hot_rules, f)
    with open(os.path.join(out, "hot-paths.txt"), "w") as f:
        f.write("\n".join(hot_paths) + "\n")

if __name__ == "__main__":
    main()
