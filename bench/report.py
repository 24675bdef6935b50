#!/usr/bin/env python3
"""Turns the suite's JSON output into docs/benchmarks.md: every figure beside its baseline.

report.py BENCHMARKS.json "COMPILER VERSION" [BUILD_TYPE] [LOAD_BEFORE] [LOAD_AFTER]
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
    loads = sys.argv[4:6] if len(sys.argv) > 5 else None
    med = {}
    for b in data["benchmarks"]:
        if b.get("repetitions", 0) == 1 and b.get("run_type") == "iteration":
            med[b.get("run_name", b["name"])] = b
            continue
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
    out.append("Made by `bench/run` on %s: %s, %d cores, %s; %s build%s. Each figure is the median "
               "of three repetitions and stands beside a baseline measured in the same run.\n"
               % (ctx.get("date", "?"), cpu_model(), os.cpu_count() or ctx.get("num_cpus", 0),
                  compiler, build_type,
                  "; load average %s at the start, %s at the end" % tuple(loads) if loads else ""))

    unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9}

    def ms(b):
        return b["real_time"] * unit[b["time_unit"]] * 1e3

    out.append("## Load, churned heap: `LoadScanRule` beside the plain way\n")
    out.append("Each load replaces the store the previous one built, back to back, as a host that "
               "refreshes its rules does. The plain way does the same work with the same "
               "facilities: a RapidJSON DOM parse, then a `std::list` and a `std::set` filled "
               "from it member by member and swapped in under a mutex. Two corpora of 100,000 "
               "rules: plain rule texts of 30 to 200 bytes, and JSON rule texts of about 300 "
               "bytes whose quotes the document escapes.\n")
    out.append("| rule texts | document | plug-in load | plain load | plug-in / plain | goal "
               "| free the store | DOM parse | free / DOM | goal |")
    out.append("|---|---:|---:|---:|---:|---|---:|---:|---:|---|")
    for json_texts, label in ((0, "plain"), (1, "JSON")):
        args = "json:%d/rules:100000" % json_texts
        load, plain = get("BM_Load/" + args), get("BM_PlainLoad/" + args)
        free, dom = get("BM_FreeStore/" + args), get("BM_PlainDomParse/" + args)
        size = load["bytes_per_second"] * ms(load) / 1e3
        out.append("| %s | %.1f MB | %.1f ms | %.1f ms | %.2f× | ≤ 0.6× | %.1f ms | %.1f ms | %.2f× "
                   "| ≤ 0.25× |" % (label, size / 1e6, ms(load), ms(plain), ms(load) / ms(plain),
                                   ms(free), ms(dom), ms(free) / ms(dom)))
    out.append("")
    out.append("Smaller documents, plain texts: " + ", ".join(
        "%d rules %.2f ms" % (n, ms(get("BM_Load/json:0/rules:%d" % n))) for n in (100, 10000)) +
        "; the parse routine alone on 100,000 rules: %.1f ms (plain), %.1f ms (JSON); reading "
        "the keys alone, each rule text checked and passed over (the plug-in's first reading, for "
        "the file names): %.1f ms, %.1f ms.\n" % (
            ms(get("BM_ParseOnly/json:0/rules:100000")), ms(get("BM_ParseOnly/json:1/rules:100000")),
            ms(get("BM_ParseKeys/json:0/rules:100000")), ms(get("BM_ParseKeys/json:1/rules:100000"))))
    fill = [ms(get("BM_FillContainers/json:%d/rules:100000" % n)) for n in (0, 1)]
    load = [ms(get("BM_Load/json:%d/rules:100000" % n)) for n in (0, 1)]
    out.append("The contract's containers filled alone from texts already parsed, a `std::list` "
               "and a `std::set` filled member by member in document order (`BM_FillContainers`): "
               "%.1f ms (plain), %.1f ms (JSON); the plug-in's whole load %.2f× and %.2f× that "
               "(goal ≤ 1.15×).\n" % (fill[0], fill[1], load[0] / fill[0], load[1] / fill[1]))

    out.append("## Fresh heap against churned heap, in processes of their own\n")
    out.append("Each child process builds the corpus, loads it once on its fresh heap, times that "
               "load and a hit on the last of the 100,000 rules, then reloads ten times and times "
               "the same hit again. Medians over five children. Goal: the hit after ten reloads "
               "at most 1.05× the hit on the store built once on the fresh heap.\n")
    out.append("| rule texts | store | first load | reload | hit last, fresh | hit last, after 10 reloads "
               "| after / fresh | goal |")
    out.append("|---|---|---:|---:|---:|---:|---:|---|")
    for json_texts, label in ((0, "plain"), (1, "JSON")):
        for who, name in ((0, "plug-in"), (1, "plain way")):
            f = get("BM_FreshHeap/json:%d/plain:%d" % (json_texts, who))
            out.append("| %s | %s | %.1f ms | %.1f ms | %.0f µs | %.0f µs | %.2f× | %s |" % (
                label, name, f["load_fresh_ms"], f["load_churned_ms"], f["hit_last_fresh_us"],
                f["hit_last_reloaded_us"], f["hit_last_reloaded_x_fresh"],
                "≤ 1.05×" if who == 0 else ""))
    out.append("")

    out.append("## Match: `IsRuleMatch` on a 100,000-rule store beside the plain way\n")
    out.append("The baseline is the plain store above, loaded once in this process: the file "
               "name, a `std::mutex`, `std::set<std::string>::find`, a walk of a `std::list` "
               "calling `stringContains`. Both stores were built on this process's churned "
               "heap.\n")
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

    out.append("## The host mutex on a set number of processors\n")
    out.append("Matchers do under the host's mutex what the plug-in does for a 1,000-rule store (a "
               "file-name lookup, and for one path in five a walk to an early rule); one more "
               "thread swaps in a store it built outside the lock, as a reload does, without "
               "pause. The threads are pinned to the first processors the benchmark may use. "
               "\"earlier\" is the host's previous mutex (a pthread mutex tried for 100 µs before "
               "sleeping, whose releaser pauses 4 µs while others wait), run beside it. Processor "
               "time and acquisitions are the matchers' (the reloader's time is mostly building "
               "stores, and grows with the reloads a fairer mutex lets it do). Goals: on 6 "
               "processors with 8 matchers, matcher p99.9 at most 200 µs and the reloader's "
               "longest wait at most 20 ms; on 2 processors with 14 matchers, at most 0.7× the "
               "earlier mutex's processor time for at least 0.95× its acquisitions.\n")
    out.append("| processors | matchers | mutex | acquisitions/s | processor s/s | matcher p99 "
               "| p99.9 | max | reloader p99 | max | reloads |")
    out.append("|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    ratios = []
    for cpus, matchers in ((6, 8), (2, 14)):
        try:
            pair = [(name, get("BM_%sMutex/cpus:%d/matchers:%d" % (name, cpus, matchers)))
                    for name in ("Host", "Earlier")]
        except KeyError:
            continue
        for name, h in pair:
            out.append("| %d | %d | %s | %.0f k | %.2f | %.1f µs | %.1f µs | %.1f ms | %.2f ms "
                       "| %.1f ms | %.0f |" % (
                cpus, matchers, "host" if name == "Host" else "earlier",
                h["matcher_acquisitions_per_s"] / 1e3, h["matcher_cpu_s_per_s"],
                h["matcher_p99_us"], h["matcher_p999_us"], h["matcher_max_us"] / 1e3,
                h["reload_p99_ms"], h["reload_max_ms"], h["reloads"]))
        host, earlier = pair[0][1], pair[1][1]
        ratios.append("%d processors: processor time %.2f×, acquisitions %.2f× the earlier mutex's" % (
            cpus, host["matcher_cpu_s_per_s"] / earlier["matcher_cpu_s_per_s"],
            host["matcher_acquisitions_per_s"] / earlier["matcher_acquisitions_per_s"]))
    out.append("")
    if ratios:
        out.append("; ".join(ratios) + ".\n")

    out.append("## Exclusion globs: patterns that stall a backtracking matcher\n")
    out.append("`-E` globs on the same texts: a plain `*.cache` on a 200-byte name of `a`s, "
               "`*a*a*a*a*a*a*a*b` on the same name (minutes for a backtracking matcher), and "
               "`**/` six times before `b` on a 60-level path. Goal: each at most 2× the plain "
               "one per byte.\n")
    out.append("| pattern | time | per byte | / plain | goal |")
    out.append("|---|---:|---:|---:|---|")
    plain = get("BM_Glob/plain")
    for case in ("plain", "stars", "segments"):
        g = get("BM_Glob/" + case)
        per_byte = 1e9 / g["bytes_per_second"]
        out.append("| %s | %s %s | %.2f ns | %.2f× | %s |" % (
            case, figure(g["real_time"]), g["time_unit"], per_byte,
            plain["bytes_per_second"] / g["bytes_per_second"], "" if case == "plain" else "≤ 2×"))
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
