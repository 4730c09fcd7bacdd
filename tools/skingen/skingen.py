#!/usr/bin/python3
"""Renders the control panel's skin from its sources.

Reads the skin manifest (one file per line: path, kind, width, height and
options), fills the SVG templates, renders them with rsvg-convert and writes
PNG, JPEG and BMP files under the output folder, keeping the manifest's
folder names. Paths that differ only in case name one file (the program
opens them on a case-insensitive file system).

usage: skingen.py MANIFEST TEMPLATE_DIR SOURCE_DIR OUT_DIR STAMP
"""

import io
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from string import Template

from PIL import Image

FONT = "Tahoma, DejaVu Sans, sans-serif"

# Face colours by state: gradient top, bottom, border, shine, label colour.
STATES = {
    "normal": ("#3b414a", "#22262c", "#565d67", 0.10, "#c8c8c8"),
    "over": ("#4b5562", "#2b3139", "#4fa3e0", 0.16, "#ffffff"),
    "down": ("#16191d", "#262b31", "#2f7fc0", 0.03, "#9fd0ff"),
    "disable": ("#2a2d31", "#25282c", "#3a3d42", 0.0, "#686c72"),
    "on": ("#2f7fc0", "#1b5188", "#7cc4ff", 0.18, "#ffffff"),
}

ICON_COLOURS = {
    "normal": "#c8c8c8",
    "over": "#ffffff",
    "down": "#7cc4ff",
    "disable": "#5f6368",
    "on": "#4fb3ff",
}


def glyph(name, w, h, colour):
    """An SVG fragment drawing a small symbol centred in a w x h box."""
    cx, cy = w / 2, h / 2
    s = min(w, h)
    if name.startswith("text:"):
        text = name[5:]
        size = max(6, min(s * 0.55, h * 0.6, 1.15 * w / max(1, len(text))))
        return (f'<text x="{cx}" y="{cy + size * 0.36:.1f}" text-anchor="middle" font-family="{FONT}" '
                f'font-size="{size:.1f}" font-weight="bold" fill="{colour}">{text}</text>')
    if name == "close":
        d = s * 0.28
        return (f'<path d="M {cx - d} {cy - d} L {cx + d} {cy + d} M {cx + d} {cy - d} L {cx - d} {cy + d}" '
                f'stroke="{colour}" stroke-width="{max(1.5, s / 8):.1f}" stroke-linecap="round"/>')
    if name in ("minus", "minimize"):
        d = s * 0.3
        return f'<path d="M {cx - d} {cy} L {cx + d} {cy}" stroke="{colour}" stroke-width="{max(1.5, s / 8):.1f}" stroke-linecap="round"/>'
    if name == "plus":
        d = s * 0.3
        return (f'<path d="M {cx - d} {cy} L {cx + d} {cy} M {cx} {cy - d} L {cx} {cy + d}" stroke="{colour}" '
                f'stroke-width="{max(1.5, s / 8):.1f}" stroke-linecap="round"/>')
    if name == "info":
        r = s * 0.42
        return (f'<circle cx="{cx}" cy="{cy}" r="{r:.1f}" fill="none" stroke="{colour}" stroke-width="1.5"/>'
                f'<text x="{cx}" y="{cy + r * 0.5:.1f}" text-anchor="middle" font-family="{FONT}" font-size="{r * 1.4:.1f}" '
                f'font-weight="bold" fill="{colour}">i</text>')
    if name == "notice":
        return (f'<path d="M {cx} {h * 0.1} L {w * 0.92} {h * 0.88} L {w * 0.08} {h * 0.88} Z" fill="#d8a020"/>'
                f'<text x="{cx}" y="{h * 0.8:.1f}" text-anchor="middle" font-family="{FONT}" font-size="{s * 0.55:.1f}" '
                f'font-weight="bold" fill="#1b1e23">!</text>')
    if name in ("arrowdown", "arrowup"):
        d = s * 0.35
        if name == "arrowdown":
            p = f"M {cx - d} {cy - d / 2} L {cx + d} {cy - d / 2} L {cx} {cy + d / 2} Z"
        else:
            p = f"M {cx - d} {cy + d / 2} L {cx + d} {cy + d / 2} L {cx} {cy - d / 2} Z"
        return f'<path d="{p}" fill="{colour}"/>'
    if name == "play":
        d = s * 0.3
        return f'<path d="M {cx - d * 0.8} {cy - d} L {cx + d} {cy} L {cx - d * 0.8} {cy + d} Z" fill="{colour}"/>'
    if name == "stop":
        d = s * 0.27
        return f'<rect x="{cx - d}" y="{cy - d}" width="{2 * d}" height="{2 * d}" fill="{colour}"/>'
    if name == "pen":
        return (f'<path d="M {w * 0.2} {h * 0.8} L {w * 0.28} {h * 0.55} L {w * 0.65} {h * 0.18} L {w * 0.82} {h * 0.35} '
                f'L {w * 0.45} {h * 0.72} Z" fill="{colour}"/>')
    if name == "check":
        return (f'<path d="M {w * 0.22} {h * 0.52} L {w * 0.42} {h * 0.72} L {w * 0.78} {h * 0.3}" fill="none" '
                f'stroke="{colour}" stroke-width="{max(2, s / 7):.1f}" stroke-linecap="round" stroke-linejoin="round"/>')
    if name == "dot":
        return f'<circle cx="{cx}" cy="{cy}" r="{s * 0.42:.1f}" fill="{colour}" stroke="#101215" stroke-width="1"/>'
    if name == "ring":
        return f'<circle cx="{cx}" cy="{cy}" r="{s * 0.32:.1f}" fill="none" stroke="{colour}" stroke-width="{max(1.5, s / 8):.1f}"/>'
    if name == "speaker":
        return (f'<rect x="{w * 0.15}" y="{h * 0.1}" width="{w * 0.7}" height="{h * 0.8}" rx="{s * 0.15:.1f}" fill="#2a2f36" '
                f'stroke="{colour}" stroke-width="1.2"/><circle cx="{cx}" cy="{h * 0.6:.1f}" r="{s * 0.22:.1f}" fill="none" '
                f'stroke="{colour}" stroke-width="1.2"/><circle cx="{cx}" cy="{h * 0.27:.1f}" r="{s * 0.08:.1f}" fill="{colour}"/>')
    if name == "headphone":
        return (f'<path d="M {w * 0.2} {h * 0.65} L {w * 0.2} {h * 0.45} A {w * 0.3} {h * 0.3} 0 0 1 {w * 0.8} {h * 0.45} '
                f'L {w * 0.8} {h * 0.65}" fill="none" stroke="{colour}" stroke-width="{max(1.5, s / 9):.1f}"/>'
                f'<rect x="{w * 0.12}" y="{h * 0.58}" width="{w * 0.18}" height="{h * 0.3}" rx="2" fill="{colour}"/>'
                f'<rect x="{w * 0.7}" y="{h * 0.58}" width="{w * 0.18}" height="{h * 0.3}" rx="2" fill="{colour}"/>')
    if name in ("mute", "unmute"):
        body = (f'<path d="M {w * 0.15} {h * 0.38} L {w * 0.32} {h * 0.38} L {w * 0.52} {h * 0.18} L {w * 0.52} {h * 0.82} '
                f'L {w * 0.32} {h * 0.62} L {w * 0.15} {h * 0.62} Z" fill="{colour}"/>')
        if name == "mute":
            return body + (f'<path d="M {w * 0.62} {h * 0.36} L {w * 0.86} {h * 0.64} M {w * 0.86} {h * 0.36} L {w * 0.62} {h * 0.64}" '
                           f'stroke="#e05050" stroke-width="1.6" stroke-linecap="round"/>')
        return body + (f'<path d="M {w * 0.62} {h * 0.32} A {w * 0.25} {h * 0.25} 0 0 1 {w * 0.62} {h * 0.68}" fill="none" '
                       f'stroke="{colour}" stroke-width="1.4"/>')
    if name == "room":
        return (f'<path d="M {w * 0.1} {h * 0.85} L {w * 0.3} {h * 0.2} L {w * 0.7} {h * 0.2} L {w * 0.9} {h * 0.85} Z" '
                f'fill="#1e2935" stroke="{colour}" stroke-width="1.5"/><circle cx="{cx}" cy="{h * 0.6:.1f}" r="{s * 0.1:.1f}" fill="{colour}"/>')
    if name.startswith("roomsize:"):
        # A room of one of three sizes in the picture's upper left, clear of
        # the size's name the page writes into its lower right corner.
        k = 0.5 + 0.25 * (int(name[9:]) - 1)
        rw, rh = w * 0.62 * k, h * 0.62 * k
        x0, y0 = w * 0.06, h * 0.08 + h * 0.62 * (1 - k)
        return (f'<path d="M {x0:.1f} {y0 + rh:.1f} L {x0 + rw * 0.2:.1f} {y0:.1f} L {x0 + rw * 0.8:.1f} {y0:.1f} '
                f'L {x0 + rw:.1f} {y0 + rh:.1f} Z" fill="#1e2935" stroke="{colour}" stroke-width="1.2"/>'
                f'<circle cx="{x0 + rw / 2:.1f}" cy="{y0 + rh * 0.65:.1f}" r="{max(1.2, s * 0.06):.1f}" fill="{colour}"/>')
    if name == "house":
        return (f'<path d="M {w * 0.22} {h * 0.5} L {cx} {h * 0.15} L {w * 0.78} {h * 0.5} Z" fill="{colour}"/>'
                f'<rect x="{w * 0.3}" y="{h * 0.5}" width="{w * 0.4}" height="{h * 0.35}" fill="#1e2935" '
                f'stroke="{colour}" stroke-width="1.2"/>')
    if name == "cave":
        return (f'<path d="M {w * 0.12} {h * 0.85} L {w * 0.22} {h * 0.35} Q {cx} {h * 0.02} {w * 0.78} {h * 0.35} '
                f'L {w * 0.88} {h * 0.85} Z" fill="{colour}"/><path d="M {w * 0.35} {h * 0.85} Q {cx} {h * 0.3} '
                f'{w * 0.65} {h * 0.85} Z" fill="#1e2935"/>')
    if name == "swirl":
        return (f'<path d="M {w * 0.15} {h * 0.4} Q {w * 0.3} {h * 0.15} {w * 0.45} {h * 0.4} T {w * 0.75} {h * 0.4} '
                f'M {w * 0.25} {h * 0.7} Q {w * 0.4} {h * 0.45} {w * 0.55} {h * 0.7} T {w * 0.85} {h * 0.7}" '
                f'fill="none" stroke="{colour}" stroke-width="1.6" stroke-linecap="round"/>')
    if name == "stage":
        return (f'<path d="M {w * 0.15} {h * 0.15} L {w * 0.85} {h * 0.15} L {w * 0.85} {h * 0.55} Q {w * 0.75} {h * 0.3} '
                f'{w * 0.6} {h * 0.25} L {w * 0.4} {h * 0.25} Q {w * 0.25} {h * 0.3} {w * 0.15} {h * 0.55} Z" '
                f'fill="{colour}"/><path d="M {w * 0.25} {h * 0.72} L {w * 0.75} {h * 0.72} M {w * 0.2} {h * 0.86} '
                f'L {w * 0.8} {h * 0.86}" stroke="{colour}" stroke-width="1.4" stroke-linecap="round"/>')
    if name == "gear":
        return (f'<circle cx="{cx}" cy="{cy}" r="{s * 0.3:.1f}" fill="none" stroke="{colour}" stroke-width="{s * 0.12:.1f}" '
                f'stroke-dasharray="{s * 0.12:.1f} {s * 0.1:.1f}"/><circle cx="{cx}" cy="{cy}" r="{s * 0.12:.1f}" fill="{colour}"/>')
    if name == "none":
        return ""
    raise SystemExit(f"skingen: unknown glyph {name}")


def fill(template, **values):
    return Template(template).substitute({k: str(v) for k, v in values.items()})


def face(tpl, w, h, opts):
    # place=X:Y:FW:FH: a FW x FH face at (X, Y) of a larger, otherwise clear
    # image, for an image the program draws over a whole strip.
    cw, ch, x, y = w, h, 0, 0
    if "place" in opts:
        x, y, w, h = (int(v) for v in opts["place"].split(":"))
    top, bottom, stroke, shine, label_colour = STATES[opts.get("state", "normal")]
    r = float(opts.get("r", min(5, h / 3)))
    body = ""
    if "glyph" in opts:
        body = glyph(opts["glyph"], w, h, label_colour)
    svg = fill(tpl["face"], W=w, H=h, W1=w - 1, H1=h - 1, W3=max(1, w - 3), HALF=max(1, h / 2 - 1), R=r,
               TOP=opts.get("top", top), BOTTOM=opts.get("bottom", bottom), STROKE=stroke, SHINE=shine, BODY=body)
    if "place" not in opts:
        return svg
    inner = svg.replace("<svg ", f'<svg x="{x}" y="{y}" ', 1)
    return f'<svg xmlns="http://www.w3.org/2000/svg" width="{cw}" height="{ch}" viewBox="0 0 {cw} {ch}">{inner}</svg>'


def icon(tpl, w, h, opts):
    colour = opts.get("colour", ICON_COLOURS[opts.get("state", "normal")])
    return fill(tpl["icon"], W=w, H=h, BODY=glyph(opts.get("glyph", "dot"), w, h, colour))


def bar(tpl, w, h, opts):
    colour = opts.get("colour", "#0c0e11")
    r = float(opts.get("r", min(w, h) / 2))
    body = (f'<rect x="0.5" y="0.5" width="{w - 1}" height="{h - 1}" rx="{r}" ry="{r}" fill="{colour}" '
            f'fill-opacity="{opts.get("opacity", "1")}" stroke="{opts.get("stroke", "#3a4048")}" stroke-width="1"/>')
    return fill(tpl["icon"], W=w, H=h, BODY=body)


def panel(tpl, w, h, opts):
    body = ""
    if "body" in opts:
        # A light page under the title band, for black text.
        body += (f'<rect x="6" y="40" width="{w - 12}" height="{h - 46}" rx="6" ry="6" fill="{opts["body"]}" '
                 f'stroke="#8a909a" stroke-width="1"/>')
    if "glyph" in opts:
        body += f'<g opacity="0.5">{glyph(opts["glyph"], w, h, "#3a7fc0")}</g>'
    # Light plates (x:y:w:h, separated by "/") under texts the program
    # writes in near black.
    for plate in filter(None, opts.get("plates", "").split("/")):
        x, y, pw, ph = (int(v) for v in plate.split(":"))
        body += (f'<rect x="{x}.5" y="{y}.5" width="{pw - 1}" height="{ph - 1}" rx="3" ry="3" fill="#c4cad3" '
                 f'stroke="#8a909a" stroke-width="1"/>')
    # The line under the title band only under the skin's own title: a page,
    # a picture box or a dialog that draws its title itself has its own
    # texts and controls across that row, and so has a dialog whose first
    # row of controls runs through it (rule=none).
    header = ""
    if opts.get("title") and opts.get("rule") != "none":
        header = f'<rect x="6" y="30" width="{max(1, w - 12)}" height="1" fill="#3a7fc0" fill-opacity="0.6"/>'
    return fill(tpl["panel"], W=w, H=h, W1=w - 1, H1=h - 1, R=opts.get("r", 10), HEADER=header,
                TITLE=opts.get("title", "").replace("_", " "), BODY=body)


def mask(tpl, w, h, opts):
    return fill(tpl["mask"], W=w, H=h, R=opts.get("r", 10))


KINDS = {"face": face, "icon": icon, "bar": bar, "panel": panel, "mask": mask,
         "main": lambda tpl, w, h, opts: tpl["main"]}


def parse(manifest):
    for number, line in enumerate(open(manifest, encoding="utf-8"), 1):
        # A comment is a line starting with "#" (colours are "#RRGGBB").
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        fields = line.split()
        if len(fields) < 4:
            raise SystemExit(f"{manifest}:{number}: expected path kind width height [options]")
        path, kind, w, h = fields[:4]
        opts = dict(f.split("=", 1) for f in fields[4:])
        yield path, kind, w, h, opts


def render(svg):
    return subprocess.run(["rsvg-convert", "--format=png"], input=svg.encode("utf-8"),
                          stdout=subprocess.PIPE, check=True).stdout


def main():
    manifest, template_dir, source_dir, out_dir, stamp = sys.argv[1:6]
    tpl = {os.path.splitext(n)[0]: open(os.path.join(template_dir, n), encoding="utf-8").read()
           for n in os.listdir(template_dir) if n.endswith(".svg")}
    # One folder per name regardless of case, spelled as it first appears.
    folders = {}
    jobs = []
    for path, kind, w, h, opts in parse(manifest):
        parts = path.split("\\")
        for i in range(1, len(parts)):
            parts[i - 1] = folders.setdefault("\\".join(parts[:i]).lower(), parts[i - 1])
        target = os.path.join(out_dir, *parts)
        if target.lower() in (j[0].lower() for j in jobs):
            continue
        jobs.append((target, path, kind, w, h, opts))
    with ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 2)) as pool:
        list(pool.map(lambda job: make(tpl, source_dir, *job), jobs))
    open(stamp, "w").write("%d files\n" % len(jobs))


def make(tpl, source_dir, target, path, kind, w, h, opts):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if kind == "file":
        shutil.copyfile(os.path.join(source_dir, opts["src"]), target)
        return
    png = render(KINDS[kind](tpl, float(w), float(h), opts))
    ext = os.path.splitext(path)[1].lower()
    if ext == ".png":
        open(target, "wb").write(png)
        return
    image = Image.open(io.BytesIO(png)).convert("RGBA")
    flat = Image.new("RGB", image.size, (21, 24, 28))
    flat.paste(image, mask=image.split()[3])
    if ext == ".jpg":
        flat.save(target, "JPEG", quality=92)
    elif ext == ".bmp":
        flat.save(target, "BMP")
    else:
        raise SystemExit(f"skingen: no writer for {path}")


if __name__ == "__main__":
    main()
