#!/usr/bin/python3
"""Writes the control panel's parameter files (application modes) from a table.

The source names the files on its "files" line and then gives one line per
member of the parameter snapshot, in any order: the member's name and either
one value for every file or one value per file, in the files' order. Every
member must be given once. Lines starting with "#" and empty lines are
ignored. Each file is written as the panel stores a snapshot: version 15,
the members in file order, little-endian, strings as the archive's UTF-16
form ("" is an empty string).

usage: appmode.py SOURCE OUT_DIR
"""

import os
import struct
import sys

VERSION = 15


def _members():
    """The snapshot's items after the version, in file order: (name, kind)."""
    items = [("reserved_string1", "s"), ("speaker_config", "i"), ("spdif_output_format", "i"),
             ("virtual_speaker_enable", "i"), ("head_x", "f"), ("head_y", "f"), ("head_z", "f")]
    for i in range(8):
        items += [(f"speaker_x.{i}", "f"), (f"speaker_y.{i}", "f"), (f"speaker_z.{i}", "f")]
    items += [(n, "i") for n in ("room_effect_enable", "environment", "environment_size", "eq_enable", "eq_mode")]
    items += [(f"eq_band.{i}", "i") for i in range(10)]
    items += [("karaoke_enable", "i")] + [(f"reserved1.{i}", "i") for i in range(4)]
    items += [(n, "i") for n in ("mic_effect_enable", "mic_echo_level", "mic_effect_gain", "magic_voice_type",
                                 "dolby_headphone_enable", "dolby_headphone_room", "kernlib_headphone_enable",
                                 "kernlib_headphone_mode", "neo_enable", "neo_mode")]
    items += [("neo_center_gain", "f")]
    items += [(n, "i") for n in ("neo_dimension", "pl2x_enable", "pl2x_mode", "pl2x_dimension", "pl2x_center_width",
                                 "pl2x_panorama", "dvs_enable", "dvs_mode", "kernlib_virtual_speaker_enable",
                                 "kernlib_virtual_speaker_mode", "flex_bass_enable", "reserved2")]
    items += [(f"reserved3.{i}", "i") for i in range(8)]
    items += [(f"channel_level.{i}", "i") for i in range(8)]
    # The nine reserved items travel in the order R1, R2, R3, R4, R6, R7, R5, R8, R9.
    items += [(f"reserved_r.{i}", "i") for i in (1, 2, 3, 4, 6, 7, 5, 8, 9)]
    items += [("reserved4", "i"), ("reserved_string2", "s")]
    return items


MEMBERS = _members()


def encode(kind, text):
    if kind == "i":
        return struct.pack("<i", int(text, 0))
    if kind == "f":
        return struct.pack("<f", float(text))
    value = text[1:-1] if len(text) >= 2 and text[0] == text[-1] == '"' else text
    chars = value.encode("utf-16-le")
    n = len(value)
    if n < 0xFF:
        length = struct.pack("<B", n)
    elif n < 0xFFFE:
        length = struct.pack("<BH", 0xFF, n)
    else:
        length = struct.pack("<BHI", 0xFF, 0xFFFF, n)
    return b"\xff\xfe\xff" + length + chars


def parse(path):
    files, values = None, {}
    with open(path, encoding="utf-8") as source:
        for number, line in enumerate(source, 1):
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            where = f"{path}:{number}"
            if fields[0] == "files":
                files = fields[1:]
                continue
            if files is None:
                sys.exit(f"{where}: the files line must come first")
            name, given = fields[0], fields[1:]
            if name in values:
                sys.exit(f"{where}: {name} is given twice")
            if len(given) == 1:
                given = given * len(files)
            if len(given) != len(files):
                sys.exit(f"{where}: {name} needs 1 or {len(files)} values, not {len(given)}")
            values[name] = given
    known = {name for name, _ in MEMBERS}
    unknown = sorted(set(values) - known)
    missing = [name for name, _ in MEMBERS if name not in values]
    if unknown or missing:
        sys.exit(f"{path}: unknown members {unknown}, missing members {missing}")
    return files, values


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    files, values = parse(sys.argv[1])
    os.makedirs(sys.argv[2], exist_ok=True)
    for column, name in enumerate(files):
        data = struct.pack("<i", VERSION)
        data += b"".join(encode(kind, values[member][column]) for member, kind in MEMBERS)
        with open(os.path.join(sys.argv[2], name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
