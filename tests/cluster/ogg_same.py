#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Whether two Ogg files are the same bytes but for their serial numbers.

Each run draws its own serial numbers, so two conversions of one input differ there and only
there: in every page header, and in the Skeleton packets that name a stream (fisbone, index).
The serial numbers are replaced by their order of first appearance and the page checksums,
which cover them, are left out; everything else must match byte for byte.
  ogg_same.py A B     status 0 if they match, else 1 and a line naming the first difference
"""
import struct
import sys


def pages(path):
    """The pages of a file as (header fields, segment table, body), in file order."""
    data = open(path, "rb").read()
    pos, out = 0, []
    while pos < len(data):
        if data[pos : pos + 4] != b"OggS" or pos + 27 > len(data):
            raise ValueError(f"{path}: no page at byte {pos}")
        version, flags, granule, serial, seq, _crc, nseg = struct.unpack_from("<BBqIIIB", data, pos + 4)
        lacing = data[pos + 27 : pos + 27 + nseg]
        start = pos + 27 + nseg
        body = data[start : start + sum(lacing)]
        if len(body) != sum(lacing):
            raise ValueError(f"{path}: page at byte {pos} is cut short")
        out.append(((version, flags, granule, serial, seq), lacing, body, pos))
        pos = start + len(body)
    return out


def normalized(path):
    ids, skeleton, out = {}, None, []
    for (version, flags, granule, serial, seq), lacing, body, offset in pages(path):
        ids.setdefault(serial, len(ids))
        if flags & 2 and body.startswith(b"fishead\0"):
            skeleton = serial
        if serial == skeleton:
            body = bytearray(body)
            # Packets that begin on this page: after each lacing value below 255.
            starts, at, begin = [], 0, 0 if not flags & 1 else None
            for v in lacing:
                if begin is not None and at == begin:
                    starts.append(at)
                at += v
                if v < 255:
                    begin = at
            for s in starts:
                for tag, where in ((b"fisbone\0", 12), (b"index\0", 6)):
                    if body.startswith(tag, s) and s + where + 4 <= len(body):
                        named = struct.unpack_from("<I", body, s + where)[0]
                        ids.setdefault(named, len(ids))
                        struct.pack_into("<I", body, s + where, ids[named])
            body = bytes(body)
        out.append(((version, flags, granule, ids[serial], seq), lacing, body, offset))
    return out


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    a, b = (normalized(p) for p in sys.argv[1:])
    for i, (pa, pb) in enumerate(zip(a, b)):
        if pa[:3] != pb[:3]:
            print(f"page {i} differs (byte {pa[3]} of {sys.argv[1]}, byte {pb[3]} of {sys.argv[2]})")
            return 1
    if len(a) != len(b):
        print(f"{sys.argv[1]} has {len(a)} pages, {sys.argv[2]} {len(b)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
