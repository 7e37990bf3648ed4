#!/usr/bin/env python3
"""Draws docs/performance.svg, GMAC/s against matrix size for each kernel, from the table that
build/bench/convolution_bench prints (kept in docs/benchmark.txt).

    build/bench/convolution_bench | tee docs/benchmark.txt
    python3 docs/performance_chart.py docs/benchmark.txt docs/performance.svg

Each kernel is one line per picture size; the y axis is logarithmic, since the kernels differ
by factors. Needs only Python 3.
"""
import math
import re
import sys

COLOURS = {"amx": "#7b3294", "avx512": "#d7191c", "avx2": "#2c7bb6", "portable": "#1a9641",
           "plain": "#777777"}
DASHES = {"1920x1080": "", "3840x2160": "6,3", "512x512": "2,3"}


def read_table(path):
    """Returns (title, {kernel: {picture: [(side, gmacs)]}}) from the benchmark's output."""
    with open(path, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f]
    title = lines[0] if lines else ""
    header = next(i for i, line in enumerate(lines) if line.startswith("workload"))
    kernels = re.findall(r"(\S+) ms", lines[header])[1:]  # the first is the plain loop
    points = {k: {} for k in ["plain"] + kernels}
    for line in lines[header + 1:]:
        fields = line.split()
        if len(fields) < 3 or "x" not in fields[0]:
            continue
        picture, matrix = fields[0], fields[1]
        width, rows = (int(v) for v in picture.split("x"))
        side = int(matrix.split("x")[0])
        macs = 3.0 * width * rows * side * side
        if fields[2] != "-":
            points["plain"].setdefault(picture, []).append((side, macs / float(fields[2]) / 1e6))
        for i, kernel in enumerate(kernels):
            gmacs = fields[3 + 3 * i + 1]
            if gmacs != "-":
                points[kernel].setdefault(picture, []).append((side, float(gmacs)))
    return title, points


def svg(title, points):
    width, height, left, right, top, bottom = 760, 460, 70, 170, 50, 60
    sides = sorted({s for pictures in points.values() for ps in pictures.values() for s, _ in ps})
    values = [g for pictures in points.values() for ps in pictures.values() for _, g in ps]
    low = 10 ** math.floor(math.log10(min(values)))
    high = 10 ** math.ceil(math.log10(max(values)))

    def x_of(side):
        span = math.log(sides[-1]) - math.log(sides[0]) or 1
        return left + (math.log(side) - math.log(sides[0])) / span * (width - left - right)

    def y_of(gmacs):
        span = math.log10(high) - math.log10(low)
        return top + (1 - (math.log10(gmacs) - math.log10(low)) / span) * (height - top - bottom)

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{left}" y="22" font-size="13">{escape(title)}</text>']
    decade = low
    while decade <= high:
        for step in (1, 2, 5):
            value = decade * step
            if low <= value <= high:
                y = y_of(value)
                out.append(f'<line x1="{left}" x2="{width - right}" y1="{y:.1f}" y2="{y:.1f}" '
                           f'stroke="#ddd"/>')
                out.append(f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end">{value:g}</text>')
        decade *= 10
    for side in sides:
        x = x_of(side)
        out.append(f'<line x1="{x:.1f}" x2="{x:.1f}" y1="{top}" y2="{height - bottom}" stroke="#eee"/>')
        out.append(f'<text x="{x:.1f}" y="{height - bottom + 16}" text-anchor="middle">'
                   f'{side}x{side}</text>')
    out.append(f'<text x="{(left + width - right) / 2}" y="{height - 18}" text-anchor="middle">'
               f'matrix size</text>')
    out.append(f'<text x="16" y="{(top + height - bottom) / 2}" text-anchor="middle" '
               f'transform="rotate(-90 16 {(top + height - bottom) / 2})">GMAC/s (log scale)</text>')
    legend_y = top
    for kernel, pictures in points.items():
        colour = COLOURS.get(kernel, "#000")
        for picture, ps in pictures.items():
            ps.sort()
            path = " ".join(f"{x_of(s):.1f},{y_of(g):.1f}" for s, g in ps)
            dash = DASHES.get(picture, "")
            out.append(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="2" '
                       f'stroke-dasharray="{dash}"/>')
            for s, g in ps:
                out.append(f'<circle cx="{x_of(s):.1f}" cy="{y_of(g):.1f}" r="3" fill="{colour}"/>')
        if pictures:
            out.append(f'<rect x="{width - right + 20}" y="{legend_y}" width="14" height="4" '
                       f'fill="{colour}"/>')
            out.append(f'<text x="{width - right + 40}" y="{legend_y + 6}">{escape(kernel)}</text>')
            legend_y += 20
    legend_y += 10
    for picture, dash in DASHES.items():
        out.append(f'<line x1="{width - right + 20}" x2="{width - right + 34}" y1="{legend_y}" '
                   f'y2="{legend_y}" stroke="#000" stroke-dasharray="{dash}"/>')
        out.append(f'<text x="{width - right + 40}" y="{legend_y + 4}">{picture}</text>')
        legend_y += 20
    out.append("</svg>")
    return "\n".join(out) + "\n"


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: performance_chart.py BENCHMARK_OUTPUT SVG")
    title, points = read_table(sys.argv[1])
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(svg(title, points))


if __name__ == "__main__":
    main()
