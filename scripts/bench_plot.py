#!/usr/bin/env python3
"""Draws SVG charts with gnuplot from the tables that scripts/bench prints.

Usage: bench_plot.py RUN_OUTPUT [OUT_DIR]

RUN_OUTPUT is what scripts/bench printed (or any Markdown file holding such tables, such as
docs/benchmarks.md): a heading whose text starts with the desktop size (`## 1920x1080`) followed by
the table. The first table of each size is read, so a document with the newest run first plots
that run. Writes into OUT_DIR (default: the current directory):

  ratios.svg          talvane's median time over the reference's, per operation and size
                      (log scale; left of 1 is faster than the tool people use instead)
  latency-WxH.svg     per operation at that size, the median and the p10 to p90 spread of
                      talvane and of the reference (log scale, milliseconds)
"""

import os
import re
import subprocess
import sys
import tempfile

SIZE_HEADING = re.compile(r"^#+\s+(\d+x\d+)\b")


def number(text):
    """A table cell as a float, or None when it holds no number."""
    try:
        return float(text.strip())
    except ValueError:
        return None


def spread(text):
    """The p10 and p90 of a "p10/p90[/p99]" cell, or (None, None)."""
    parts = text.strip().split("/")
    if len(parts) < 2:
        return None, None
    return number(parts[0]), number(parts[1])


def read_tables(path):
    """{size: [row, ...]} for the first table of each size, each row a dict of the columns."""
    tables = {}
    size = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            heading = SIZE_HEADING.match(line)
            if heading:
                size = heading.group(1) if heading.group(1) not in tables else None
                if size:
                    tables[size] = []
                continue
            if line.startswith("#"):
                size = None
                continue
            if size is None or not line.startswith("|"):
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) < 10 or cells[0].startswith("**") or cells[0].startswith("measure") \
                    or set(cells[0]) <= set("-"):
                continue
            row = {
                "what": cells[0], "ours": number(cells[1]), "ours_spread": spread(cells[2]),
                "reference": cells[4], "theirs": number(cells[5]), "theirs_spread": spread(cells[6]),
                "ratio": number(cells[8]),
            }
            if row["ours"] is not None and row["theirs"] is not None and row["ratio"] is not None:
                tables[size].append(row)
    return {s: rows for s, rows in tables.items() if rows}


def label(row):
    return f"{row['what']}  vs  {row['reference']}"


def gnuplot(script):
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def plot_ratios(tables, out_dir, work):
    sizes = list(tables)
    labels = []
    for size in sizes:
        for row in tables[size]:
            if label(row) not in labels:
                labels.append(label(row))
    data = os.path.join(work, "ratios.tsv")
    with open(data, "w", encoding="utf-8") as f:
        for index, text in enumerate(labels):
            values = []
            for size in sizes:
                match = [r["ratio"] for r in tables[size] if label(r) == text]
                values.append(str(match[0]) if match and match[0] > 0 else "NaN")
            f.write("\t".join([str(len(labels) - 1 - index), quote(text)] + values) + "\n")
    bar = 0.8 / len(sizes)
    colours = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728"]
    plots = []
    for k, size in enumerate(sizes):
        offset = 0.4 - bar * (k + 0.5)
        column = 3 + k
        plots.append(
            f"'{data}' using {column}:($1+{offset}):(${column} < 1 ? ${column} : 1):"
            f"(${column} < 1 ? 1 : ${column}):($1+{offset}-{bar / 2}):($1+{offset}+{bar / 2})"
            f"{':ytic(2)' if k == 0 else ''} with boxxyerror fs solid 0.8 lc rgb '{colours[k % 4]}' "
            f"title '{size}'")
    height = 80 + 22 * len(labels)
    gnuplot(f"""
set terminal svg size 1000,{height} dynamic noenhanced font 'sans,11' background '#ffffff'
set output '{os.path.join(out_dir, 'ratios.svg')}'
set datafile separator '\\t'
set title "median time of talvane / of the usual tool (below 1: talvane is faster)"
set logscale x 10
set xrange [0.002:2]
set format x '%g'
set xtics (0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1)
set grid xtics
set ytics nomirror scale 0
set yrange [-0.6:{len(labels) - 0.4}]
set key outside top center horizontal
set arrow from 1, graph 0 to 1, graph 1 nohead lc rgb '#444444' dt 2
set lmargin 58
set rmargin 4
plot {', '.join(plots)}
""")


def plot_latency(size, rows, out_dir, work):
    data = os.path.join(work, f"latency-{size}.tsv")
    with open(data, "w", encoding="utf-8") as f:
        for index, row in enumerate(rows):
            y = len(rows) - 1 - index
            o10, o90 = row["ours_spread"]
            t10, t90 = row["theirs_spread"]
            fields = [y, quote(label(row)), row["ours"], o10 or row["ours"], o90 or row["ours"],
                      row["theirs"], t10 or row["theirs"], t90 or row["theirs"]]
            f.write("\t".join(str(v) for v in fields) + "\n")
    height = 90 + 22 * len(rows)
    name = os.path.join(out_dir, f"latency-{size}.svg")
    gnuplot(f"""
set terminal svg size 1000,{height} dynamic noenhanced font 'sans,11' background '#ffffff'
set output '{name}'
set datafile separator '\\t'
set title "{size}: ms from request to reply, median and p10 to p90 (log scale)"
set logscale x 10
set format x '%g'
set grid xtics
set ytics nomirror scale 0
set yrange [-0.6:{len(rows) - 0.4}]
set key outside top center horizontal
set lmargin 58
set rmargin 4
plot '{data}' using 3:($1+0.15):4:5:ytic(2) with xerrorbars pt 7 ps 0.6 lc rgb '#1f77b4' title 'talvane', \\
     '{data}' using 6:($1-0.15):7:8 with xerrorbars pt 5 ps 0.6 lc rgb '#d62728' title 'reference'
""")


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(argv) >= 2 else 2
    out_dir = argv[2] if len(argv) > 2 else "."
    tables = read_tables(argv[1])
    if not tables:
        print(f"bench_plot: no benchmark table under a size heading in {argv[1]}", file=sys.stderr)
        return 1
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        plot_ratios(tables, out_dir, work)
        for size, rows in tables.items():
            plot_latency(size, rows, out_dir, work)
    names = ["ratios.svg"] + [f"latency-{s}.svg" for s in tables]
    print("bench_plot: wrote " + ", ".join(os.path.join(out_dir, n) for n in names))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
