#!/usr/bin/env python3
"""Writes a small Ex01 segment whose chunks and text headers are bzip2 streams stored without
their "BZh9" head, from the format's public description and Python's own bz2, and the disk
image it holds.

    make_bzip2_ex01.py OUT.Ex01 OUT.raw

Layout: a 32-byte file header, then sections, each its data followed by a 64-byte link record
that names the link record before it (0 for the first section): device information, case data,
sector data, sector table (with the checksums of its head and of its entries), MD5, done.
"""
import bz2
import hashlib
import struct
import sys
import zlib

SECTOR = 512
SECTORS_PER_CHUNK = 4
CHUNK = SECTOR * SECTORS_PER_CHUNK
CHUNKS = 9
ENGINE_BZIP2 = 2


def disk():
    """Mixed content: counting bytes, a run of one value, text, and a last chunk of noise."""
    out = bytearray()
    for i in range(CHUNKS * CHUNK):
        if i < 2 * CHUNK:
            out.append(i % 251)
        elif i < 4 * CHUNK:
            out.append(0x5A)
        elif i < 7 * CHUNK:
            out += b"x"
        else:
            out.append((i * 2654435761 >> 13) & 0xFF)
    return bytes(out[: CHUNKS * CHUNK]).replace(b"x" * 16, b"evidence item 7\n")


def headless_bzip2(data):
    packed = bz2.compress(data, 9)
    assert packed[:4] == b"BZh9"
    return packed[4:]


def text_header(keys, values):
    text = "1\nmain\n" + "\t".join(keys) + "\n" + "\t".join(values) + "\n\n"
    return headless_bzip2(text.encode("utf-16-le"))


class Segment:
    def __init__(self):
        self.out = bytearray(b"EVF2\r\n\x81\x00")
        self.out += struct.pack("<BBHI16s", 2, 1, ENGINE_BZIP2, 1, b"\x11" * 16)
        self.previous_link = 0

    def section(self, tag, data):
        self.out += data
        link = len(self.out)
        self.out += struct.pack("<IIqqII16s12sI", tag, 0, self.previous_link, len(data), 64, 0,
                                b"\0" * 16, b"\0" * 12, 0)
        self.previous_link = link
        return link - len(data)


def main():
    image_path, raw_path = sys.argv[1], sys.argv[2]
    data = disk()
    segment = Segment()
    segment.section(1, text_header(["sn", "md", "ts", "bp"],
                                   ["S123", "Model", str(len(data) // SECTOR), str(SECTOR)]))
    segment.section(2, text_header(["cn", "ex", "tb", "sb"],
                                   ["7", "Kim", str(CHUNKS), str(SECTORS_PER_CHUNK)]))
    chunks = [headless_bzip2(data[i * CHUNK:(i + 1) * CHUNK]) for i in range(CHUNKS)]
    start = segment.section(3, b"".join(chunks))
    # The table: its head (first chunk, count, zeros, the Adler-32 of those 16 bytes, padding),
    # its entries, and their Adler-32 and padding.
    head = struct.pack("<qII", 0, CHUNKS, 0)
    head += struct.pack("<I12s", zlib.adler32(head), b"\0" * 12)
    entries = bytearray()
    for chunk in chunks:
        entries += struct.pack("<QII", start, len(chunk), 1)  # flag 1: compressed
        start += len(chunk)
    segment.section(4, head + bytes(entries) + struct.pack("<I12s", zlib.adler32(entries),
                                                           b"\0" * 12))
    segment.section(8, hashlib.md5(data).digest() + b"\0" * 16)
    segment.section(15, b"")
    with open(image_path, "wb") as f:
        f.write(segment.out)
    with open(raw_path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
