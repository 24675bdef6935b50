#!/usr/bin/env python3
"""Turns the suite's JSON output into docs/benchmarks.md: every figure beside its baseline.

report.py BENCHMARKS.json "COMPILER VERSION"
"""
import json
import os
import sys


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def figure(value):
    return "{:,.0f}".format(value) if value >= 100 else "{:.3g}".format(value)


def main():
    data = json.load(open(sys.argv[1]))
    compiler = sys.argv[2] if len(sys.argv) > 2 else "unknown"
    build_type = sys.argv[3] if len(sys.argv) > 3 else "Release"
    med = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name", "median") == "median" and b.get("run_type") != "iteration" \
                or "aggregate_name" not in b:
            med[b["run_name"] if "run_name" in b else b["name"]] = b

    def get(name):
        for key, b in med.items():
            if key == name or key.startswith(name + "/"):
                return b
        raise KeyError(name)

    out = []
    ctx = data["context"]
    out.append("# Benchmarks\n")
    out.append("Made by `bench/run` on %s: %s, %d cores, %s; %s build. Each figure is the median of "
               "three repetitions and stands beside a baseline measured in the same run.\n"
               % (ctx.get("date", "?"), cpu_model(), os.cpu_count() or ctx.get("num_cpus", 0),
                  compiler, build_type))

    out.append("## Load: `LoadScanRule` beside a plain RapidJSON DOM parse of the same text\n")
    out.append("| rules | document | plug-in | DOM parse | plug-in / DOM (time) | goal |")
    out.append("|---:|---:|---:|---:|---:|---|")
    for n in (100, 10000, 100000):
        load, dom = get("BM_Load/%d" % n), get("BM_PlainDomParse/%d" % n)
        size = load["bytes_per_second"] * load["real_time"] / {"ms": 1e3, "us": 1e6, "ns": 1e9}[load["time_unit"]]
        out.append("| %d | %.1f MB | %.0f MB/s | %.0f MB/s | %.2f× | %s |" % (
            n, size / 1e6, load["bytes_per_second"] / 1e6, dom["bytes_per_second"] / 1e6,
            load["real_time"] / dom["real_time"] if load["time_unit"] == dom["time_unit"] else float("nan"),
            "≤ 1.5×" if n == 100000 else ""))
    dom = get("BM_PlainDomParse/100000")
    for name, label in (("BM_LoadIntoEmpty/100000", "100000, into an empty store"),
                        ("BM_ParseOnly/100000", "100000, the parse routine alone")):
        e = get(name)
        out.append("| %s | | %.0f MB/s | %.0f MB/s | %.2f× | |" % (
            label, e["bytes_per_second"] / 1e6, dom["bytes_per_second"] / 1e6,
            e["real_time"] / dom["real_time"]))
    out.append("")

    out.append("## Match: `IsRuleMatch` on a 100,000-rule store beside a hand-written baseline\n")
    out.append("The baseline does the same work with the same facilities: the file name, a "
               "`std::mutex`, `std::set<std::string>::find`, a walk of a `std::list` calling "
               "`stringContains`.\n")
    out.append("| case | plug-in | baseline | plug-in / baseline | goal |")
    out.append("|---|---:|---:|---:|---|")
    for case in ("miss", "hit_first", "hit_middle", "hit_last"):
        p, b = get("BM_Match/" + case), get("BM_MatchBaseline/" + case)
        out.append("| %s | %s %s | %s %s | %.2f× | ≤ 1.2× |" % (
            case.replace("_", " "), figure(p["real_time"]), p["time_unit"], figure(b["real_time"]),
            b["time_unit"], p["real_time"] / b["real_time"]))
    out.append("")

    out.append("## Contention: `IsRuleMatch` latency while one more thread reloads the store\n")
    out.append("Matchers ask without pause: four in five paths have a file name no rule has, one "
               "in five hits one of the first hundred rules. \"reload\" runs one more thread "
               "loading the 100,000-rule document over and over; without it, the same matchers "
               "alone. Goal: p99.9 under continuous reloads at most 100 µs.\n")
    out.append("| matchers | reload | p50 | p99 | p99.9 | max | matches/s | reloads |")
    out.append("|---:|---|---:|---:|---:|---:|---:|---:|")
    for threads in (4, 8):
        for reload in (0, 1):
            c = get("BM_Contention/matchers:%d/reload:%d" % (threads, reload))
            out.append("| %d | %s | %.1f µs | %.1f µs | %.1f µs | %.0f µs | %.0f k | %.0f |" % (
                threads, "yes" if reload else "no", c["p50_us"], c["p99_us"], c["p999_us"],
                c["max_us"], c["matches_per_s"] / 1e3, c["reloads"]))
    out.append("")

    m = get("BM_Memory")
    out.append("## Memory: the 100,000-rule store, counted by the benchmark host's allocator\n")
    out.append("| figure | value | goal |")
    out.append("|---|---:|---|")
    out.append("| document | %.1f MB | |" % (m["document_bytes"] / 1e6))
    out.append("| store | %.1f MB, %.0f bytes per rule | |" % (m["store_bytes"] / 1e6, m["store_bytes_per_rule"]))
    out.append("| store / document | %.2f× | ≤ 3× |" % m["store_x_document"])
    out.append("| reload peak (old store + what the reload adds at its highest + document) | %.1f MB | |"
               % (m["reload_peak_bytes"] / 1e6))
    out.append("| reload peak / (old store + new store + document) | %.4f× (%+.0f bytes) | ≤ 1× |"
               % (m["reload_peak_x_allowance"], m["reload_peak_over_allowance_bytes"]))
    out.append("")
    print("\n".join(out))


if __name__ == "__main__":
    main()
