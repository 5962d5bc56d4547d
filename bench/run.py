"""Runs every benchmark of bench/ and prints the report: ns per operation of korvane and of its alternatives.

Usage: python bench/run.py [--rounds N] [--threads 1,2,4,8] [--out DIR] [GROUP ...]

Every row times one operation: korvane's implementation first, then the candidates beside it, each in one role:
  peer    a library from the package index or the standard library that a user would pick instead;
  python  our own pure-Python version of the same operation;
  floor   a lower bound, not an alternative: an empty native call, a bare built-in, a part of the work alone.
For a peer or a pure-Python version the report gives its time / korvane's time (above 1: korvane is faster); for a
floor it gives korvane's time / the floor's time (how many times the bare call korvane costs).

Thread rows time the same statement in 1, 2, 4 and 8 threads sharing one object, each thread doing a fixed number
of operations, and give the wall time of the whole run per operation.

Memory rows build a structure in a fresh interpreter per candidate and give what it takes: the bytes tracemalloc
traces, and the growth of the resident set (measured on a build without tracemalloc).

With --out DIR the results go to DIR/results.json, and the charts to DIR/ratios.png (korvane against its
alternatives), DIR/floors.png (korvane's cost over the floors), DIR/threads.png (the thread rows) and DIR/pool.png
(the pool group: operations per second by thread count, and the memory of its index).
"""
from __future__ import annotations

import argparse
import importlib.util
import json
import pathlib
import platform
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
# The benchmark's own helpers, and the pure-Python reference versions that the tests share (tests/reference/).
sys.path[:0] = [str(HERE), str(HERE.parent / "tests")]

import _peers  # noqa: E402
from _timing import ROLES, measure_memory, time_row, time_threads  # noqa: E402

PEER_GOAL = 1.0  # every single-thread row: a peer's time / korvane's time at least this
THREAD_ROUNDS = 3  # best of this many runs for each thread count


def load_groups(names):
    modules = []
    for path in sorted(HERE.glob("bench_*.py")):
        group = path.stem[len("bench_"):]
        if names and group not in names:
            continue
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        modules.append((group, module))
    return modules


def python_name():
    return f"{platform.python_implementation()} {platform.python_version()}"


# ---------------------------------------------------------------------------------------------------------------
# Single-thread rows


def row_results(row, timings):
    """One result dict per candidate of a timed row."""
    base = timings[0]
    out = []
    for c, ns in zip(row.candidates, timings):
        r = {"group": row.group, "operation": row.operation, "role": c.role, "candidate": c.label,
             "ns_per_op": ns, "ratio_vs_korvane": None, "korvane_vs_floor": None, "goal_min_ratio_vs_korvane": None,
             "goal_max_korvane_vs_floor": None, "goal_met": None, "skipped": c.skipped or None, "cold": row.cold,
             "note": row.note or None}
        if ns is not None and c.role in ("korvane", "peer", "python"):
            r["ratio_vs_korvane"] = ns / base
        if ns is not None and c.role == "floor":
            r["korvane_vs_floor"] = base / ns
        if ns is not None and c.role == "peer":
            r["goal_min_ratio_vs_korvane"] = PEER_GOAL
            r["goal_met"] = r["ratio_vs_korvane"] >= PEER_GOAL
        if ns is not None and c.goal:
            r["goal_max_korvane_vs_floor"] = c.goal
            r["goal_met"] = r["korvane_vs_floor"] <= c.goal
        out.append(r)
    return out


# The leading columns of every sort of row, and their widths: the row's group and operation (on its first line
# only), then each candidate's role and label.
GROUP, OPERATION, ROLE, CANDIDATE = 9, 46, 7, 54
INDENT = " " * (GROUP + 1 + OPERATION + 1)  # a row's note, under its candidates


def lead(r, first):
    """The leading columns of one candidate's line."""
    return (f"{r['group'] if first else '':<{GROUP}} {r['operation'] if first else '':<{OPERATION}} "
            f"{r['role']:<{ROLE}} {r['candidate']:<{CANDIDATE}}")


def header(cells):
    return f"{'group':<{GROUP}} {'operation':<{OPERATION}} {'role':<{ROLE}} {'candidate':<{CANDIDATE}}{cells}"


HEADER = header(f" {'ns/op':>10} {'alt/korvane':>11} {'korvane/floor':>13}  goal")


def goal_text(r):
    if r["role"] == "peer":
        return f"at least {r['goal_min_ratio_vs_korvane']:.1f}x"
    return f"korvane within {r['goal_max_korvane_vs_floor']:.1f}x of it"


def print_row(results):
    for i, r in enumerate(results):
        if r["skipped"]:
            print(f"{lead(r, i == 0)} skipped: {r['skipped']}")
            continue
        alt = f"{r['ratio_vs_korvane']:.2f}" if r["ratio_vs_korvane"] is not None and i else ""
        floor = f"{r['korvane_vs_floor']:.2f}" if r["korvane_vs_floor"] is not None else ""
        goal = "" if r["goal_met"] is None else ("met" if r["goal_met"] else f"MISSED ({goal_text(r)})")
        print(f"{lead(r, i == 0)} {r['ns_per_op']:>10.1f} {alt:>11} {floor:>13}  {goal}".rstrip())
    if results[0]["note"]:
        print(f"{INDENT}({results[0]['note']})")


# ---------------------------------------------------------------------------------------------------------------
# Thread rows


def thread_results(row, timings, counts):
    base = timings[0]
    out = []
    for c, per_count in zip(row.candidates, timings):
        r = {"group": row.group, "operation": row.operation, "role": c.role, "candidate": c.label,
             "ops_per_thread": row.ops_per_thread, "reason": row.reason, "skipped": c.skipped or None,
             "ns_per_op": None, "ratio_vs_korvane": None}
        if per_count is not None:
            r["ns_per_op"] = {str(n): per_count[n] for n in counts}
            r["ratio_vs_korvane"] = {str(n): per_count[n] / base[n] for n in counts}
        out.append(r)
    return out


def print_thread_header(counts):
    line = header("".join(f"{f'{n} thread' + ('s' if n > 1 else ''):>16}" for n in counts))
    print(line)
    print("-" * len(line))


def print_thread_row(results, counts):
    for i, r in enumerate(results):
        if r["skipped"]:
            print(f"{lead(r, i == 0)} skipped: {r['skipped']}")
            continue
        cells = ""
        for n in counts:
            ns, ratio = r["ns_per_op"][str(n)], r["ratio_vs_korvane"][str(n)]
            cells += f"{ns:>9.0f}" + (f" ({ratio:4.2f})" if i else " " * 7)
        print(f"{lead(r, i == 0)}{cells}")
    print(f"{INDENT}why: {results[0]['reason']}")


# ---------------------------------------------------------------------------------------------------------------
# Memory rows


def memory_results(row, figures):
    base = figures[0]
    out = []
    for c, measured in zip(row.candidates, figures):
        r = {"group": row.group, "operation": row.operation, "role": c.role, "candidate": c.label,
             "items": row.items or None, "traced_bytes": None, "rss_bytes": None, "ratio_vs_korvane": None,
             "korvane_vs_floor": None, "skipped": c.skipped or None, "note": row.note or None}
        if measured is not None:
            r["traced_bytes"], r["rss_bytes"] = measured
            if c.role == "floor":
                r["korvane_vs_floor"] = base[0] / measured[0]
            else:
                r["ratio_vs_korvane"] = measured[0] / base[0]
        out.append(r)
    return out


MEMORY_HEADER = header(f" {'traced MB':>10} {'B/item':>8} {'RSS MB':>8} {'alt/korvane':>11} {'korvane/floor':>13}")


def print_memory_row(results):
    for i, r in enumerate(results):
        if r["skipped"]:
            print(f"{lead(r, i == 0)} skipped: {r['skipped']}")
            continue
        per_item = f"{r['traced_bytes'] / r['items']:.1f}" if r["items"] else ""
        alt = f"{r['ratio_vs_korvane']:.2f}" if r["ratio_vs_korvane"] is not None and i else ""
        floor = f"{r['korvane_vs_floor']:.2f}" if r["korvane_vs_floor"] is not None else ""
        print(f"{lead(r, i == 0)} {r['traced_bytes'] / 1e6:>10.1f} {per_item:>8} {r['rss_bytes'] / 1e6:>8.1f} "
              f"{alt:>11} {floor:>13}".rstrip())
    if results[0]["note"]:
        print(f"{INDENT}({results[0]['note']})")


# ---------------------------------------------------------------------------------------------------------------
# Report


def print_goals(results):
    checked = [r for r in results if r["goal_met"] is not None]
    missed = [r for r in checked if not r["goal_met"]]
    print(f"Goals (single-thread rows): korvane at least {PEER_GOAL:.1f}x against every installed peer, and within "
          "the stated multiple of the floors that carry a goal: "
          f"{len(checked) - len(missed)} of {len(checked)} met")
    for r in missed:
        if r["role"] == "peer":
            figure = f"{r['candidate']} takes {r['ratio_vs_korvane']:.2f}x korvane's time"
        else:
            figure = f"korvane takes {r['korvane_vs_floor']:.2f}x {r['candidate']}"
        print(f"  missed: {r['group']} {r['operation']}: {figure} (goal: {goal_text(r)})")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("groups", nargs="*", help="benchmark groups (file names bench_GROUP.py); default: all")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", default="1,2,4,8",
                        help="thread counts of the thread rows, comma-separated; 'none' leaves the rows out")
    parser.add_argument("--out", type=pathlib.Path, help="write results.json and the charts into this directory")
    args = parser.parse_args(argv)
    counts = () if args.threads == "none" else tuple(int(n) for n in args.threads.split(","))
    started = time.perf_counter()

    print(f"{python_name()}; ns per operation, best of {args.rounds} rounds (cold rows: median of "
          f"{2 * args.rounds + 1} fresh interpreters)")
    print("alt/korvane: a peer's or pure-Python version's time / korvane's time (above 1: korvane is faster); "
          "korvane/floor: korvane's time / the floor's time")
    print()
    print(HEADER)
    print("-" * len(HEADER))
    results, thread_rows = [], []
    groups = load_groups(set(args.groups))
    for _group, module in groups:
        for row in module.rows():
            timed = row_results(row, time_row(row, rounds=args.rounds))
            print_row(timed)
            results.extend(timed)
            sys.stdout.flush()
    if counts:
        print()
        print("Threads sharing one object: ns per operation of the whole run (wall time / all operations of all "
              f"threads), best of {THREAD_ROUNDS} rounds; in brackets: the candidate's time / korvane's time")
        print_thread_header(counts)
        for _group, module in groups:
            for row in getattr(module, "thread_rows", lambda: [])():
                timed = thread_results(row, time_threads(row, counts, THREAD_ROUNDS), counts)
                print_thread_row(timed, counts)
                thread_rows.extend(timed)
                sys.stdout.flush()
    memory_rows = [row for _group, module in groups for row in getattr(module, "memory_rows", lambda: [])()]
    memory = []
    if memory_rows:
        print()
        print("Memory: what a structure takes once built, each in a fresh interpreter: bytes traced by tracemalloc "
              "(and per item), and the growth of the resident set, measured on a build without tracemalloc; "
              "alt/korvane and korvane/floor compare the traced bytes")
        print(MEMORY_HEADER)
        print("-" * len(MEMORY_HEADER))
        for row in memory_rows:
            measured = memory_results(row, measure_memory(row))
            print_memory_row(measured)
            memory.extend(measured)
            sys.stdout.flush()
    print()
    print("Peers (the packages the rows compare with):")
    peers = []
    for package, version, note in _peers.describe(_peers.used()):
        peers.append({"package": package, "version": version, "note": note or None})
        status = version if version else "not available"
        print(f"  {package:<17} {status:<14} {note}".rstrip())
    print()
    print_goals(results)
    print(f"run time: {time.perf_counter() - started:.0f} s")
    if args.out:
        args.out.mkdir(parents=True, exist_ok=True)
        report = {"python": python_name(), "rounds": args.rounds, "roles": ROLES, "peers": peers,
                  "results": results, "threads": thread_rows, "thread_counts": list(counts), "memory": memory}
        (args.out / "results.json").write_text(json.dumps(report, indent=2))
        import _charts

        written = _charts.draw_all(report, args.out)
        print(f"results written to {args.out / 'results.json'}; charts: {', '.join(str(p) for p in written)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
