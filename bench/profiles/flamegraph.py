#!/usr/bin/env python3
"""Folds the stacks of `perf script` and draws them as a flame graph.

    perf script -i perf.data | bench/profiles/flamegraph.py --title TITLE \
        --svg OUT.svg [--folded OUT.folded] [--top N]

Frames are named by function, with template arguments, parameter lists and
offsets left out so that one function is one box. The SVG is self-contained
(no script): a box's tooltip gives its samples and share. --top prints the
N frames with the most samples of their own (self), the N with the most in
total (inclusive) and the N of the service's own code with the most in
total, each with its share of all samples.
"""

import argparse
import html
import re
import sys
from collections import Counter

OFFSET = re.compile(r"\+0x[0-9a-f]+$")


def strip_templates(name):
    """Drops everything between matching angle brackets (operator< and
    friends keep theirs) and the parameter list after the name."""
    out = []
    depth = 0
    i = 0
    while i < len(name):
        c = name[i]
        if name.startswith("operator", i) and depth == 0:
            # operator<, operator<<, operator<=>, operator(), operator->
            m = re.match(r"operator(\(\)|<=>|<<=?|>>=?|<=?|>=?|->\*?|\[\]|[^\w\s(]+)?", name[i:])
            out.append(m.group(0))
            i += len(m.group(0))
            continue
        if c == "<":
            depth += 1
        elif c == ">" and depth > 0:
            depth -= 1
        elif c == "(" and depth == 0:
            # a parameter list, or "(anonymous namespace)" / "{lambda(...)#1}"
            close = matching(name, i, "(", ")")
            inner = name[i + 1 : close]
            if inner == "anonymous namespace":
                out.append("(anon)")
            i = close + 1
            continue
        elif depth == 0:
            out.append(c)
        i += 1
    return "".join(out).strip() or name


def matching(text, start, open_c, close_c):
    depth = 0
    for j in range(start, len(text)):
        if text[j] == open_c:
            depth += 1
        elif text[j] == close_c:
            depth -= 1
            if depth == 0:
                return j
    return len(text) - 1


def frame_name(line):
    # "	          41582 symbol+0x42 (/path/object)"
    parts = line.strip().split(" ", 1)
    if len(parts) < 2:
        return None
    rest = parts[1]
    obj = ""
    if rest.endswith(")") and " (" in rest:
        rest, obj = rest.rsplit(" (", 1)
        obj = obj[:-1]
    rest = OFFSET.sub("", rest.replace(" (inlined)", ""))
    if rest == "[unknown]":
        return "[" + obj.rsplit("/", 1)[-1] + "]"
    return strip_templates(rest)


def fold(lines):
    stacks = Counter()
    frames = []
    for line in lines:
        if not line.strip():
            if frames:
                stacks[";".join(reversed(frames))] += 1
                frames = []
            continue
        if line[0] in " \t":
            name = frame_name(line)
            if name:
                frames.append(name.replace(";", ":"))
    if frames:
        stacks[";".join(reversed(frames))] += 1
    return stacks


def tree(stacks):
    root = {"name": "all", "value": 0, "children": {}}
    for stack, count in stacks.items():
        root["value"] += count
        node = root
        for name in stack.split(";"):
            child = node["children"].setdefault(name, {"name": name, "value": 0, "children": {}})
            child["value"] += count
            node = child
    return root


def colour(name):
    h = 0
    for c in name:
        h = (h * 31 + ord(c)) & 0xFFFFFF
    if name.startswith("kestrova::"):
        return "rgb(%d,%d,%d)" % (230, 120 + h % 80, 40 + (h >> 8) % 40)
    if name.startswith("boost::"):
        return "rgb(%d,%d,%d)" % (200 + h % 40, 80 + (h >> 8) % 60, 60)
    return "rgb(%d,%d,%d)" % (190 + h % 50, 170 + (h >> 8) % 50, 70)


def svg(root, title, width=1600, row=16):
    boxes = []
    depth_max = [0]

    def walk(node, x, depth):
        depth_max[0] = max(depth_max[0], depth)
        boxes.append((node, x, depth))
        cx = x
        for child in sorted(node["children"].values(), key=lambda n: n["name"]):
            walk(child, cx, depth + 1)
            cx += child["value"]

    walk(root, 0, 0)
    total = max(root["value"], 1)
    scale = (width - 20) / total
    height = (depth_max[0] + 1) * row + 50
    out = [
        '<?xml version="1.0" standalone="no"?>',
        '<svg version="1.1" width="%d" height="%d" xmlns="http://www.w3.org/2000/svg" '
        'font-family="Verdana, sans-serif" font-size="11">' % (width, height),
        '<rect x="0" y="0" width="100%%" height="100%%" fill="rgb(250,250,240)"/>',
        '<text x="%d" y="20" text-anchor="middle" font-size="16">%s</text>'
        % (width // 2, html.escape(title)),
    ]
    for node, x, depth in boxes:
        w = node["value"] * scale
        if w < 0.5:
            continue
        y = height - 10 - (depth + 1) * row
        share = 100.0 * node["value"] / total
        label = html.escape(node["name"])
        out.append(
            '<g><title>%s (%d samples, %.2f%%)</title><rect x="%.1f" y="%d" width="%.1f" '
            'height="%d" fill="%s" rx="2"/>' % (label, node["value"], share, 10 + x * scale, y, w,
                                                row - 1, colour(node["name"]))
        )
        chars = int(w / 7)
        if chars >= 3:
            text = node["name"] if len(node["name"]) <= chars else node["name"][: chars - 2] + ".."
            out.append('<text x="%.1f" y="%d">%s</text>' % (10 + x * scale + 3, y + row - 4,
                                                          html.escape(text)))
        out.append("</g>")
    out.append("</svg>")
    return "\n".join(out) + "\n"


def top(stacks, n):
    """The n frames with the most samples of their own, the n with the most
    in total (leaving out those on nearly every stack: the thread's start
    and the event loop), and the n of the service's own code with the most
    in total."""
    total = sum(stacks.values()) or 1
    own = Counter()
    inclusive = Counter()
    for stack, count in stacks.items():
        frames = stack.split(";")
        own[frames[-1]] += count
        for name in set(frames):
            inclusive[name] += count
    lines = ["self:"]
    for name, count in own.most_common(n):
        lines.append("  %5.1f%%  %s" % (100.0 * count / total, name))
    lines.append("total:")
    spread = [(name, c) for name, c in inclusive.most_common() if c < 0.95 * total]
    for name, count in spread[:n]:
        lines.append("  %5.1f%%  %s" % (100.0 * count / total, name))
    lines.append("the service's own code, total:")
    own_code = [(name, c) for name, c in spread if name.startswith("kestrova::")]
    for name, count in own_code[:n]:
        lines.append("  %5.1f%%  %s" % (100.0 * count / total, name))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--title", default="flame graph")
    parser.add_argument("--svg")
    parser.add_argument("--folded")
    parser.add_argument("--top", type=int, default=0)
    args = parser.parse_args()
    stacks = fold(sys.stdin)
    if args.folded:
        with open(args.folded, "w") as f:
            for stack, count in sorted(stacks.items()):
                f.write("%s %d\n" % (stack, count))
    if args.svg:
        with open(args.svg, "w") as f:
            f.write(svg(tree(stacks), args.title))
    if args.top:
        print(top(stacks, args.top))


if __name__ == "__main__":
    main()
