"""Native edges a fuzzing campaign reached, by module, from libFuzzer's coverage listing (-print_coverage=1).

    python native_coverage.py CAMPAIGN_LOG

libFuzzer lists every instrumented function at the end of a campaign with the edges it reached ("COVERED_FUNC: hits:
5 edges: 6/8 NAME FILE:LINE", or UNCOVERED_FUNC). A function counts for the module whose source defines it; a frame
template instantiated for one module's function (the entry points of its methods, its attribute accessors) counts
for that module, which its name says; the rest of the frame counts as the frame. The import steps run before the
campaign starts, so their edges are never counted as reached.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
LINE = re.compile(r"^(UN)?COVERED_FUNC: hits: \d+ edges: (\d+)/(\d+) (.*) (\S+):\d+$")


def modules():
    """Every native module by its path below korvane/ ("memory/tessin"), from the type stubs (the package's one
    list of its modules)."""
    stubs = (ROOT / "src" / "korvane").rglob("*.pyi")
    return sorted(str(s.relative_to(ROOT / "src" / "korvane").with_suffix("")) for s in stubs)


def owner(name, source, paths):
    ext = ROOT / "ext"
    source = pathlib.Path(source)
    if source.is_relative_to(ext) and source.parts[len(ext.parts)] != "frame":
        relative = str(source.relative_to(ext).with_suffix(""))
        return next((p for p in paths if relative == p or relative.startswith(p + "/")), relative)
    for path in paths:
        if f"korvane::{path.replace('/', '::')}::" in name:
            return path
    return "frame" if source.is_relative_to(ext) else "other (C++ and C API headers)"


def main(log):
    paths = modules()
    reached, total, functions, covered = {}, {}, {}, {}
    for line in pathlib.Path(log).read_text(errors="replace").splitlines():
        match = LINE.match(line)
        if not match:
            continue
        uncovered, hit, edges, name, source = match.groups()
        key = owner(name, source, paths)
        reached[key] = reached.get(key, 0) + int(hit)
        total[key] = total.get(key, 0) + int(edges)
        functions[key] = functions.get(key, 0) + 1
        covered[key] = covered.get(key, 0) + (not uncovered)
    if not total:
        print("no coverage listing in the log: is the build instrumented (-fsanitize=fuzzer-no-link)?")
        return 1
    print(f"{'native edges reached':36} {'edges':>13} {'':>5} {'functions':>11}")
    keys = [p for p in paths if p in total] + sorted(k for k in total if k not in paths)
    for key in keys:
        print(f"  {key:34} {reached[key]:6}/{total[key]:<6} {100 * reached[key] / total[key]:4.0f}% "
              f"{covered[key]:5}/{functions[key]:<5}")
    hit, edges = sum(reached.values()), sum(total.values())
    print(f"  {'all':34} {hit:6}/{edges:<6} {100 * hit / edges:4.0f}% "
          f"{sum(covered.values()):5}/{sum(functions.values()):<5}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
