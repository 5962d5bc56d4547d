"""The report's charts, drawn from the results dict that run.py writes as results.json.

ratios.png  korvane against its alternatives (peers, our pure-Python versions): their time / korvane's time.
floors.png  korvane's cost over the floors (an empty native call, a bare built-in): korvane's time / the floor's.
threads.png ns per operation for 1, 2, 4 and 8 threads sharing one object.
pool.png    the pool group: allocations + frees per second in one thread and in threads sharing the pool, and the
            memory that an index of the stored blocks takes.
"""
from __future__ import annotations

import textwrap

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
from matplotlib.ticker import FuncFormatter

COLOURS = {"korvane": "#264653", "peer": "#457b9d", "python": "#2a9d8f", "floor": "#8d99ae"}
PANELS = (("peer", "against libraries a user would pick instead (package index, standard library)"),
          ("python", "against our own pure-Python versions"))
STYLES = {"korvane": "-", "peer": "--", "python": ":"}


def draw_all(report, out_dir):
    written = [draw_ratios(report, out_dir / "ratios.png"), draw_floors(report, out_dir / "floors.png")]
    if report["threads"]:
        written.append(draw_threads(report, out_dir / "threads.png"))
    if any(r["group"] == POOL for r in report["results"] + report["threads"] + report.get("memory", [])):
        written.append(draw_pool(report, out_dir / "pool.png"))
    return written


def _label(r):
    return f"{r['group']}: {r['operation']}  vs  {r['candidate']}"


def _peers_footnote(report):
    """What the chart leaves out or marks: peers not available on this interpreter, builds that run as Python."""
    notes = [p["note"] for p in report["peers"] if p["note"]]
    return "Peers: " + "; ".join(notes) + "." if notes else ""


def _ns(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:,.2f} ms"
    if ns >= 1e4:
        return f"{ns / 1e3:,.1f} µs"
    return f"{ns:,.0f} ns"


def draw_ratios(report, path):
    """One horizontal bar per alternative, from 1 to its time / korvane's time on a log scale: right of 1 korvane is
    faster, left of 1 the alternative is. A panel per role of the alternatives (peer, pure Python)."""
    panels = [(role, title, [r for r in report["results"] if r["role"] == role and r["ns_per_op"] is not None])
              for role, title in PANELS]
    panels = [p for p in panels if p[2]]
    heights = [max(len(bars), 3) for _, _, bars in panels]
    height = 0.19 * sum(heights) + 1.6 * len(panels) + 1.0
    fig, axes = plt.subplots(len(panels), 1, figsize=(15, height), squeeze=False,
                             gridspec_kw={"height_ratios": heights})
    for ax, (role, title, bars) in zip(axes[:, 0], panels):
        ratios = [r["ratio_vs_korvane"] for r in bars]
        ax.barh(range(len(bars)), [x - 1.0 for x in ratios], left=1.0, color=COLOURS[role], height=0.7)
        for y, x in enumerate(ratios):
            ax.text(x * (1.04 if x >= 1 else 0.96), y, f"{x:.2f}x", va="center", ha="left" if x >= 1 else "right",
                    fontsize=6.5)
        ax.set_yticks(range(len(bars)))
        ax.set_yticklabels([_label(r) + ("  (cold)" if r["cold"] else "") for r in bars], fontsize=7)
        ax.set_ylim(len(bars) - 0.5, -0.5)
        ax.set_xscale("log")
        lo, hi = min(ratios + [1.0]), max(ratios + [1.0])
        ax.set_xlim(lo / 1.6, hi * 1.6)
        ax.axvline(1.0, color="black", linewidth=0.8)
        ax.set_title(f"{title}: {len(bars)} comparisons", fontsize=10, loc="left")
        ax.set_xlabel("its time / korvane's time (log scale): right of 1 korvane is faster, left of 1 it is slower",
                      fontsize=8)
    fig.suptitle(f"korvane against the alternatives, {report['python']}", fontsize=12)
    footnote = _peers_footnote(report)
    if footnote:
        fig.text(0.01, 0.2 / height, textwrap.fill(footnote, 200), fontsize=7.5, va="bottom")
    fig.tight_layout(rect=(0, (0.5 if footnote else 0) / height, 1, 1 - 0.45 / height))
    return _save(fig, path)


def draw_floors(report, path):
    """One bar per floor: korvane's time / the floor's time, the cost of korvane's call over a call that does
    nothing (or a bare built-in); a dashed tick marks the goal where a row has one."""
    bars = [r for r in report["results"] if r["role"] == "floor" and r["ns_per_op"] is not None]
    korvane = {(r["group"], r["operation"]): r["ns_per_op"] for r in report["results"] if r["role"] == "korvane"}
    fig, ax = plt.subplots(figsize=(13, 0.42 * len(bars) + 2.0))
    ratios = [r["korvane_vs_floor"] for r in bars]
    ax.barh(range(len(bars)), [x - 1.0 for x in ratios], left=1.0, color=COLOURS["floor"], height=0.6)
    for y, (r, x) in enumerate(zip(bars, ratios)):
        k = korvane[(r["group"], r["operation"])]
        text = f"{x:.2f}x  ({_ns(k)} vs {_ns(r['ns_per_op'])})"
        ax.text(max(x, 1.0) * 1.03, y, text, va="center", ha="left", fontsize=7)
        goal = r["goal_max_korvane_vs_floor"]
        if goal:
            ax.plot([goal, goal], [y - 0.42, y + 0.42], color="black", linestyle="--", linewidth=1.2)
            ax.text(goal, y - 0.45, f"goal {goal:g}x", fontsize=6.5, ha="center", va="bottom")
    ax.set_yticks(range(len(bars)))
    ax.set_yticklabels([f"{r['group']}: {r['operation']}\nover {r['candidate']}" for r in bars], fontsize=7.5)
    ax.set_ylim(len(bars) - 0.5, -0.7)
    ax.set_xscale("log")
    ax.set_xlim(min(ratios + [1.0]) / 1.3, max(ratios + [1.0]) * 8.0)
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_xlabel("korvane's time / the floor's time (log scale): 1 = korvane costs no more than the floor", fontsize=8)
    ax.set_title(f"What korvane's calls cost over the floors, {report['python']}\nA floor is no competitor: an empty "
                 "native call, a bare built-in, a part of the work alone", fontsize=10, loc="left")
    fig.tight_layout()
    return _save(fig, path)


def draw_threads(report, path):
    """A panel per thread row: ns per operation of the whole run against the number of threads sharing the
    object, one line per candidate, with the row's reason beneath its title."""
    counts = report["thread_counts"]
    operations = []
    for r in report["threads"]:
        key = (r["group"], r["operation"])
        if key not in operations:
            operations.append(key)
    fig, axes = plt.subplots(1, len(operations), figsize=(6.2 * len(operations), 6.4), squeeze=False)
    for ax, key in zip(axes[0], operations):
        lines = [r for r in report["threads"] if (r["group"], r["operation"]) == key]
        peers = 0
        for r in lines:
            if r["ns_per_op"] is None:
                continue
            if r["role"] == "korvane":
                colour, width = COLOURS["korvane"], 2.6
            else:
                colour = plt.get_cmap("tab10")(peers % 10)
                peers += 1
                width = 1.6
            ys = [r["ns_per_op"][str(n)] for n in counts]
            ax.plot(counts, ys, STYLES[r["role"]], marker="o", color=colour, linewidth=width,
                    label=f"{r['candidate']} ({r['role']})" if r["role"] != "korvane" else r["candidate"])
        ax.set_xscale("log", base=2)
        ax.set_xticks(counts)
        ax.set_xticklabels([str(n) for n in counts])
        ax.set_yscale("log")
        ax.set_xlabel(f"threads sharing one object, {lines[0]['ops_per_thread']:,} operations each", fontsize=8)
        ax.set_ylabel("ns per operation (wall time / all operations)", fontsize=8)
        ax.set_title(f"{key[0]}: {key[1]}\n" + textwrap.fill("why: " + lines[0]["reason"], 70), fontsize=8.5,
                     loc="left")
        ax.grid(True, which="both", alpha=0.25)
        ax.legend(fontsize=7, loc="upper center", bbox_to_anchor=(0.5, -0.13), ncol=1, frameon=False)
    fig.suptitle(f"Threads sharing one object, {report['python']}: lower is faster", fontsize=12)
    fig.tight_layout()
    return _save(fig, path)


POOL = "pool"


def _ops(ns):
    return f"{1e9 / ns / 1e6:.2f} M/s" if ns < 1e3 else f"{1e9 / ns / 1e3:,.0f} k/s"


PER_SECOND = FuncFormatter(lambda v, _: f"{v / 1e6:g} M" if v >= 1e6 else f"{v / 1e3:,.0f} k")


def draw_pool(report, path):
    """Three panels for the pool group: operations per second of each pool in one thread, by the number of blocks
    it holds (bars); in threads sharing the pool (lines); and the memory of the index of stored blocks (bars,
    traced and resident), a floor marked as such."""
    single = [r for r in report["results"] if r["group"] == POOL and r["ns_per_op"] is not None]
    threaded = [r for r in report["threads"] if r["group"] == POOL and r["ns_per_op"] is not None]
    memory = [r for r in report.get("memory", []) if r["group"] == POOL and r["traced_bytes"] is not None]
    panels = [p for p in (single and "single", threaded and "threads", memory and "memory") if p]
    fig, axes = plt.subplots(1, len(panels), figsize=(6.6 * len(panels), 7.2), squeeze=False)
    candidates = list(dict.fromkeys(r["candidate"] for r in single + threaded + memory))
    colour = {}
    for name in candidates:
        role = next(r["role"] for r in single + threaded + memory if r["candidate"] == name)
        colour[name] = COLOURS["korvane"] if role == "korvane" else plt.get_cmap("tab10")(len(colour) % 10)
    for ax, panel in zip(axes[0], panels):
        if panel == "single":
            operations = list(dict.fromkeys(r["operation"] for r in single))
            names = list(dict.fromkeys(r["candidate"] for r in single))
            width = 0.8 / len(names)
            for j, name in enumerate(names):
                for i, op in enumerate(operations):
                    r = next((r for r in single if r["operation"] == op and r["candidate"] == name), None)
                    if r is None:
                        continue
                    x = i + (j - (len(names) - 1) / 2) * width
                    ax.bar(x, 1e9 / r["ns_per_op"], width * 0.9, color=colour[name], label=name if i == 0 else None)
                    ax.text(x, 1e9 / r["ns_per_op"], _ops(r["ns_per_op"]), ha="center", va="bottom", fontsize=6)
            ax.set_xticks(range(len(operations)))
            ax.set_xticklabels([textwrap.fill(op, 24) for op in operations], fontsize=8)
            ax.yaxis.set_major_formatter(PER_SECOND)
            ax.set_ylim(0, ax.get_ylim()[1] * 1.08)
            ax.set_ylabel("allocations + frees per second, one thread (higher is faster)", fontsize=8)
            ax.set_title("One thread", fontsize=9, loc="left")
        elif panel == "threads":
            counts = report["thread_counts"]
            for r in threaded:
                ax.plot(counts, [1e9 / r["ns_per_op"][str(n)] for n in counts], STYLES[r["role"]], marker="o",
                        color=colour[r["candidate"]], linewidth=2.6 if r["role"] == "korvane" else 1.6,
                        label=r["candidate"])
            ax.set_xscale("log", base=2)
            ax.set_xticks(counts)
            ax.set_xticklabels([str(n) for n in counts])
            ax.set_ylim(bottom=0)
            ax.yaxis.set_major_formatter(PER_SECOND)
            ax.set_xlabel(f"threads sharing one pool, {threaded[0]['ops_per_thread']:,} steps each", fontsize=8)
            ax.set_ylabel("allocations + frees per second, all threads together", fontsize=8)
            ax.set_title(f"{threaded[0]['operation']}, threads\n" + textwrap.fill("why: " + threaded[0]["reason"], 80),
                         fontsize=7.5, loc="left")
            ax.grid(True, alpha=0.25)
        else:
            names = [r["candidate"] for r in memory]
            ys = range(len(memory))
            traced = [r["traced_bytes"] / 1e6 for r in memory]
            resident = [r["rss_bytes"] / 1e6 for r in memory]
            ax.barh([y - 0.2 for y in ys], traced, 0.38, color=[colour[n] for n in names], label="traced")
            ax.barh([y + 0.2 for y in ys], resident, 0.38, color=[colour[n] for n in names], alpha=0.45,
                    label="resident set growth")
            for y, r, t, m in zip(ys, memory, traced, resident):
                per = f" ({r['traced_bytes'] / r['items']:.0f} B/block)" if r["items"] else ""
                ax.text(t, y - 0.2, f" {t:,.0f} MB{per}", va="center", fontsize=6.5)
                ax.text(m, y + 0.2, f" {m:,.0f} MB", va="center", fontsize=6.5)
            ax.set_yticks(list(ys))
            ax.set_yticklabels([textwrap.fill(f"{n} ({r['role']})", 30) for n, r in zip(names, memory)], fontsize=7)
            ax.set_ylim(len(memory) - 0.4, -0.6)
            ax.set_xlim(0, max(traced + resident) * 1.45)
            ax.set_xlabel("MB; dark: traced by tracemalloc, light: resident set growth", fontsize=8)
            ax.set_title(f"{memory[0]['operation']}\n({memory[0]['note']})" if memory[0]["note"] else
                         memory[0]["operation"], fontsize=8, loc="left")
    handles = {}
    for ax, panel in zip(axes[0], panels):
        if panel != "memory":
            for h, label in zip(*ax.get_legend_handles_labels()):
                handles.setdefault(label, h)
    if handles:
        fig.legend(handles.values(), handles.keys(), loc="lower center", ncol=2, fontsize=7.5, frameon=False)
    fig.suptitle(f"A memory pool on korvane's native parts and the same pool on its alternatives, {report['python']}",
                 fontsize=11)
    fig.tight_layout(rect=(0, 0.09, 1, 1))
    return _save(fig, path)


def _save(fig, path):
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path
