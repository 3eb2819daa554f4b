#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Turns terminal output with SGR colour sequences into an SVG picture.

    bash scripts/demo.sh 2>/dev/null | python3 scripts/terminal_picture.py > docs/demo.svg

Everything before the first line that starts a shown command ("$ ") is left
out, so the build's own output does not end up in the picture.
"""
import html
import re
import sys

COLOURS = {"31": "#f0605a", "32": "#5fd068", "34": "#6aa5ff", "37": "#a8acb3"}
FOREGROUND, DIM, BACKGROUND = "#e6e6e6", "#8b8f96", "#1d1f23"
CHAR_WIDTH, LINE_HEIGHT, MARGIN, FONT_SIZE = 8.4, 19, 16, 14
BOLD = ' font-weight="bold"'
SGR = re.compile(r"\x1b\[([0-9;]*)m")


def spans(line):
    """Yields (text, colour, bold) for the runs of one line."""
    colour, bold, at = FOREGROUND, False, 0
    for match in SGR.finditer(line):
        if match.start() > at:
            yield line[at:match.start()], colour, bold
        for code in (match.group(1) or "0").split(";"):
            if code in ("", "0"):
                colour, bold = FOREGROUND, False
            elif code == "1":
                bold = True
            elif code == "2":
                colour = DIM
            elif code in COLOURS:
                colour = COLOURS[code]
        at = match.end()
    if at < len(line):
        yield line[at:], colour, bold


def picture(lines):
    width = max(len(SGR.sub("", line)) for line in lines) * CHAR_WIDTH + 2 * MARGIN + CHAR_WIDTH
    height = len(lines) * LINE_HEIGHT + 2 * MARGIN
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width:.0f}" height="{height:.0f}" '
        f'font-family="DejaVu Sans Mono, Menlo, Consolas, monospace" font-size="{FONT_SIZE}">',
        f'<rect width="100%" height="100%" rx="6" fill="{BACKGROUND}"/>',
    ]
    for row, line in enumerate(lines):
        y = MARGIN + (row + 1) * LINE_HEIGHT - 5
        runs = "".join(
            f'<tspan fill="{colour}"{BOLD if bold else ""}>{html.escape(text)}</tspan>'
            for text, colour, bold in spans(line))
        out.append(f'<text x="{MARGIN}" y="{y}" xml:space="preserve">{runs}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    lines = sys.stdin.read().splitlines()
    first = next((i for i, line in enumerate(lines) if SGR.sub("", line).startswith("$ ")), 0)
    lines = lines[first:]
    while lines and not lines[-1].strip():
        lines.pop()
    sys.stdout.write(picture(lines))


if __name__ == "__main__":
    main()
