"""The performance page's tables, rendered from the benchmark's own report files.

`bash .ci/bench` writes, for each interpreter, results.json and the charts to bench/results/<minor>/; `bash .ci/docs
publish-bench` copies a run into docs/performance/<minor>/, where they are committed. The directive

    .. korvane-bench:: PART
       :role: peer            (PART ratios only: peer, python or floor)
       :groups: pool, tessin  (optional: only these benchmark groups)
       :chart: ratios         (PART charts only: the chart to show)

renders one part of those results for every published interpreter side by side, so that no figure on the page is
typed by hand: ``runs`` (the interpreters, rounds and peers), ``goals``, ``ratios``, ``threads``, ``memory``, or
``charts`` (one chart of every run, each linked to its full size).
"""
from __future__ import annotations

import json
import pathlib

from docutils import nodes
from docutils.parsers.rst import directives
from sphinx.util.docutils import SphinxDirective

RESULTS = "performance"  # below the documentation's source folder


def _minor_key(path):
    return tuple(int(part) for part in path.name.split("."))


def published(srcdir):
    """[(minor, results dict, results.json path)] for every published run, oldest interpreter first."""
    folder = pathlib.Path(srcdir) / RESULTS
    runs = []
    for path in sorted((p for p in folder.iterdir() if (p / "results.json").is_file()), key=_minor_key):
        runs.append((path.name, json.loads((path / "results.json").read_text(encoding="utf-8")),
                     path / "results.json"))
    return runs


def _text(value):
    return nodes.paragraph(text=value)


def table(header, rows, widths=None, classes=()):
    """A docutils table of text cells; a cell may also be a node."""
    columns = len(header)
    group = nodes.tgroup(cols=columns)
    for width in widths or [1] * columns:
        group += nodes.colspec(colwidth=width)
    head = nodes.thead()
    head += nodes.row("", *[nodes.entry("", _text(h)) for h in header])
    body = nodes.tbody()
    for row in rows:
        body += nodes.row("", *[nodes.entry("", cell if isinstance(cell, nodes.Node) else _text(cell)) for cell in row])
    group += head
    group += body
    return nodes.table("", group, classes=["korvane-bench", *classes])


def _ns(ns):
    if ns is None:
        return "–"
    if ns >= 1e6:
        return f"{ns / 1e6:,.2f} ms"
    if ns >= 1e4:
        return f"{ns / 1e3:,.1f} µs"
    return f"{ns:,.0f} ns"


def _ratio(x):
    return "–" if x is None else f"{x:.2f}"


def _wanted(result, groups):
    return not groups or result["group"] in groups


class BenchDirective(SphinxDirective):
    required_arguments = 1
    option_spec = {"role": directives.unchanged, "groups": directives.unchanged, "chart": directives.unchanged}

    def run(self):
        runs = published(self.env.srcdir)
        if not runs:
            raise self.error(f"no published benchmark results under {RESULTS}/ (bash .ci/docs publish-bench)")
        for _, _, path in runs:
            self.env.note_dependency(str(path))
        groups = {g.strip() for g in self.options.get("groups", "").split(",") if g.strip()}
        part = self.arguments[0]
        render = {"runs": self.runs, "goals": self.goals, "ratios": self.ratios, "threads": self.threads,
                  "memory": self.memory, "charts": self.charts}.get(part)
        if render is None:
            raise self.error(f"unknown part {part!r}")
        return render(runs, groups)

    # -- what was run ------------------------------------------------------------------------------------------

    def runs(self, runs, groups):
        items = nodes.bullet_list()
        for _, report, _ in runs:
            peers = nodes.bullet_list()
            for p in report["peers"]:
                text = f"{p['package']} {p['version'] or '(not installed)'}" + (f": {p['note']}" if p["note"] else "")
                peers += nodes.list_item("", _text(text))
            head = _text(f"{report['python']}, best of {report['rounds']} rounds; the peers installed:")
            items += nodes.list_item("", head, peers)
        return [items]

    def goals(self, runs, groups):
        out = []
        for _, report, _ in runs:
            checked = [r for r in report["results"] if r["goal_met"] is not None and _wanted(r, groups)]
            missed = [r for r in checked if not r["goal_met"]]
            para = nodes.paragraph(text=f"{report['python']}: {len(checked) - len(missed)} of {len(checked)} met.")
            out.append(para)
            if missed:
                items = nodes.bullet_list()
                for r in missed:
                    if r["role"] == "peer":
                        text = (f"{r['group']} {r['operation']}: {r['candidate']} takes {r['ratio_vs_korvane']:.2f}x "
                                f"korvane's time (goal: at least {r['goal_min_ratio_vs_korvane']:.1f}x)")
                    else:
                        text = (f"{r['group']} {r['operation']}: korvane takes {r['korvane_vs_floor']:.2f}x "
                                f"{r['candidate']} (goal: within {r['goal_max_korvane_vs_floor']:.1f}x)")
                    items += nodes.list_item("", _text(text))
                out.append(items)
        return out

    # -- single-thread rows ------------------------------------------------------------------------------------

    def ratios(self, runs, groups):
        role = self.options.get("role", "peer")
        if role not in ("peer", "python", "floor"):
            raise self.error(f"unknown role {role!r}")
        keys, by_run = [], []
        for _, report, _ in runs:
            found = {}
            korvane = {}
            for r in report["results"]:
                if not _wanted(r, groups):
                    continue
                if r["role"] == "korvane":
                    korvane[(r["group"], r["operation"])] = r
                elif r["role"] == role:
                    key = (r["group"], r["operation"], r["candidate"])
                    found[key] = (korvane.get((r["group"], r["operation"])), r)
                    if key not in keys:
                        keys.append(key)
            by_run.append(found)
        minors = [minor for minor, _, _ in runs]
        if role == "floor":
            header = ["Operation", "Floor"] + [f"korvane / floor {m}" for m in minors] + [
                f"korvane {m}" for m in minors]
        else:
            header = ["Operation", "Alternative"] + [f"ratio {m}" for m in minors] + [f"korvane {m}" for m in minors]
        rows = []
        previous = None
        for key in keys:
            group, operation, candidate = key
            ratios, times = [], []
            for found in by_run:
                base, r = found.get(key, (None, None))
                if r is None or r["ns_per_op"] is None:
                    ratios.append("skipped" if r is not None and r["skipped"] else "–")
                else:
                    ratios.append(_ratio(r["korvane_vs_floor"] if role == "floor" else r["ratio_vs_korvane"]))
                times.append(_ns(base["ns_per_op"]) if base is not None else "–")
            cold = any(found.get(key, (None, None))[1] and found[key][1]["cold"] for found in by_run)
            label = f"{group}: {operation}" + (" (cold)" if cold else "")
            # An operation compared with several candidates is named once, its korvane times too.
            if (group, operation) == previous:
                rows.append(["", candidate, *ratios, *[""] * len(times)])
            else:
                rows.append([label, candidate, *ratios, *times])
            previous = (group, operation)
        widths = [9, 9] + [2] * (2 * len(minors))
        return [table(header, rows, widths=widths, classes=["korvane-bench-wide"])]

    # -- thread rows -------------------------------------------------------------------------------------------

    def threads(self, runs, groups):
        out = []
        operations = []
        for _, report, _ in runs:
            for r in report["threads"]:
                if _wanted(r, groups) and (r["group"], r["operation"]) not in operations:
                    operations.append((r["group"], r["operation"]))
        for group, operation in operations:
            counts = None
            candidates, reason = [], None
            for _, report, _ in runs:
                counts = counts or report["thread_counts"]
                for r in report["threads"]:
                    if (r["group"], r["operation"]) == (group, operation):
                        reason = reason or r["reason"]
                        if r["candidate"] not in candidates:
                            candidates.append(r["candidate"])
            header = ["Candidate"] + [f"{n} thread{'s' if n > 1 else ''}" for n in counts]
            rows = []
            for candidate in candidates:
                cells = []
                for n in counts:
                    values = []
                    for _, report, _ in runs:
                        match = [r for r in report["threads"] if (r["group"], r["operation"], r["candidate"]) ==
                                 (group, operation, candidate)]
                        ns = match[0]["ns_per_op"] if match and match[0]["ns_per_op"] else None
                        values.append(f"{ns[str(n)]:,.0f}" if ns else "–")
                    cells.append(" / ".join(values))
                rows.append([candidate, *cells])
            section = nodes.container(classes=["korvane-bench-threads"])
            section += nodes.rubric(text=f"{group}: {operation}")
            section += table(header, rows, widths=[8] + [3] * len(counts))
            section += nodes.paragraph(text=f"Why: {reason}")
            out.append(section)
        minors = " / ".join(minor for minor, _, _ in runs)
        intro = nodes.paragraph(text=f"ns per operation (the whole run's wall time / all operations), {minors}.")
        return [intro, *out]

    # -- memory rows -------------------------------------------------------------------------------------------

    def memory(self, runs, groups):
        keys, notes = [], []
        for _, report, _ in runs:
            for r in report["memory"]:
                key = (r["group"], r["operation"], r["candidate"])
                if _wanted(r, groups) and key not in keys:
                    keys.append(key)
                if r["note"] and r["note"] not in notes:
                    notes.append(r["note"])
        minors = [minor for minor, _, _ in runs]
        header = ["Structure", "Candidate"] + [f"bytes / item {m}" for m in minors] + [f"RSS MB {m}" for m in minors]
        rows = []
        for key in keys:
            per_item, rss = [], []
            for _, report, _ in runs:
                match = [r for r in report["memory"] if (r["group"], r["operation"], r["candidate"]) == key]
                r = match[0] if match else None
                ok = r is not None and r["traced_bytes"] is not None
                per_item.append(f"{r['traced_bytes'] / r['items']:.1f}" if ok and r["items"] else "–")
                rss.append(f"{r['rss_bytes'] / 1e6:.1f}" if ok else "–")
            rows.append([f"{key[0]}: {key[1]}", key[2], *per_item, *rss])
        out = [table(header, rows, widths=[6, 8] + [2] * (2 * len(minors)))]
        out += [nodes.paragraph(text=f"({note})") for note in notes]
        return out


    # -- charts --------------------------------------------------------------------------------------------------

    def charts(self, runs, groups):
        chart = self.options.get("chart", "ratios")
        out = nodes.container(classes=["korvane-bench-charts"])
        for minor, report, path in runs:
            if not (path.parent / f"{chart}.png").is_file():
                raise self.error(f"{path.parent / chart}.png is missing")
            # A width makes the HTML builder link the image to its full size.
            image = nodes.image(uri=f"/{RESULTS}/{minor}/{chart}.png", width="100%",
                                alt=f"{chart} chart, {report['python']}")
            caption = nodes.caption(text=f"{report['python']}: select the chart for its full size")
            out += nodes.figure("", image, caption, classes=["korvane-bench-chart"])
        return [out]


def setup(app):
    app.add_directive("korvane-bench", BenchDirective)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
