#!/usr/bin/env python3
"""Writes the fuzzer's hand-made seed files into fuzz/corpus/ (seed_*).

Each seed is a tiny file with one kind of damage the engine repairs, so the
fuzzer starts from inputs that reach every stage of the repair, the edits of
an index that lists real samples included.
Run it from anywhere: python3 fuzz/make_seeds.py
"""
import pathlib
import random
import struct

OUT = pathlib.Path(__file__).resolve().parent / "corpus"
MARKER = b"{36A698B9-D67C-4E07-BE82-0EC5B14B4DF5}"


def box(kind, payload=b"", size=None):
    return struct.pack(">I", 8 + len(payload) if size is None else size) + kind + payload


def large_box(kind, payload=b"", size=None):
    return struct.pack(">IQ", 1, 16 + len(payload) if size is None else size)[:4] + kind + \
        struct.pack(">Q", 16 + len(payload) if size is None else size) + payload


FTYP = box(b"ftyp", b"isom" + struct.pack(">I", 512) + b"isomiso2avc1mp41")
MOOV = box(b"moov", box(b"mvhd", bytes(100)) + box(b"trak", box(b"tkhd", bytes(84)) +
                                                    box(b"mdia", box(b"stco", bytes(12)))))
MDAT = box(b"mdat", bytes(range(256)) * 2)


# An index with its sample tables along trak -> mdia -> minf -> stbl, a udta
# of printable bytes after them, and a fragmented recording's index (mvex).
STBL = box(b"stbl", box(b"stsd", bytes(16)) + box(b"stts", bytes(16)) + box(b"stsc", bytes(16)) +
           box(b"stsz", bytes(40)) + box(b"stco", bytes(24)) + box(b"sgpd", bytes(12)))
FULL_MOOV = box(b"moov", box(b"mvhd", bytes(100)) + box(b"trak", box(b"tkhd", bytes(84)) + box(
    b"mdia", box(b"mdhd", bytes(24)) + box(b"hdlr", bytes(25)) + box(b"minf", STBL))) + box(b"udta", b"p" * 40))
FRAG_MOOV = box(b"moov", box(b"mvhd", bytes(100)) + box(b"mvex", box(b"trex", bytes(24))))


def full_box(kind, payload=b"", version=0, flags=0):
    return box(kind, struct.pack(">I", version << 24 | flags) + payload)


def sample(codec, size, seed):
    """One sample: a NAL unit whose length prefix covers it, or a raw AAC
    frame that opens with a single channel element."""
    rng = random.Random(seed)
    body = bytearray(rng.randrange(256) for _ in range(size))
    if codec == b"avc1":
        body[0:5] = struct.pack(">I", size - 4) + (b"\x65" if seed % 3 == 0 else b"\x41")
    else:
        body[0:4] = bytes([0x01, 0x10, 0x10, body[3] & 0x3F])
        body[-1] |= 0x80
    return bytes(body)


def recording(index_first=True, far_last_chunk=False):
    """A recording whose index lists real samples: H.264 video and AAC
    audio in chunks that take turns, the index in front or behind; with
    `far_last_chunk`, the video's last chunk offset lies just short of
    2^32."""
    tracks = [(b"avc1", [30 + i % 7 for i in range(12)], 3, 90000, 6000),
              (b"mp4a", [12 + i % 5 for i in range(20)], 5, 22050, 1024)]
    media, chunks = b"", [[], []]
    for c in range(4):
        for t, (codec, sizes, per_chunk, _, _) in enumerate(tracks):
            chunks[t].append(len(media))
            for i in range(c * per_chunk, min((c + 1) * per_chunk, len(sizes))):
                media += sample(codec, sizes[i], i * 31 + t)

    def index(base):
        traks = b""
        for t, (codec, sizes, per_chunk, scale, delta) in enumerate(tracks):
            video = codec == b"avc1"
            if video:
                entry = bytes(6) + b"\x00\x01" + bytes(70) + box(b"avcC", bytes([1, 0x64, 0, 0x1E, 0xFF, 0xE0, 0]))
            else:
                entry = bytes(6) + b"\x00\x01" + bytes(20)
            stbl = box(b"stbl",
                       full_box(b"stsd", struct.pack(">I", 1) + box(codec, entry)) +
                       full_box(b"stts", struct.pack(">III", 1, len(sizes), delta)) +
                       full_box(b"stsc", struct.pack(">IIII", 1, 1, per_chunk, 1)) +
                       full_box(b"stsz", struct.pack(">II", 0, len(sizes)) + b"".join(struct.pack(">I", n) for n in sizes)) +
                       full_box(b"stco", struct.pack(">I", 4) + b"".join(
                           struct.pack(">I", 0xFFFFFFFD if far_last_chunk and video and c == chunks[t][-1] else base + c)
                           for c in chunks[t])))
            handler = b"vide" if video else b"soun"
            mdia = box(b"mdia", full_box(b"mdhd", struct.pack(">IIII", 0, 0, scale, delta * len(sizes)) + bytes(4)) +
                       full_box(b"hdlr", bytes(4) + handler + bytes(13)) + box(b"minf", stbl))
            traks += box(b"trak", full_box(b"tkhd", bytes(16) + struct.pack(">I", 800) + bytes(60)) + mdia)
        return box(b"moov", full_box(b"mvhd", struct.pack(">IIII", 0, 0, 1000, 800) + bytes(80)) + traks)

    ftyp = box(b"ftyp", b"isom\x00\x00\x02\x00isomavc1")
    moov_size = len(index(0))
    if index_first:
        return ftyp + index(len(ftyp) + moov_size + 8) + box(b"mdat", media)
    return ftyp + box(b"mdat", media) + index(len(ftyp) + 8)


def garbage(n, seed):
    rng = random.Random(seed)
    return bytes(rng.randrange(0, 0x60) for _ in range(n))


def trailer():
    return bytes([0x5A]) * 256 + b"0123456789ABCDEF0123456789ABCDEF01234567" + MARKER


def seeds():
    clean = FTYP + MOOV + MDAT
    yield "clean", clean
    yield "index_at_front", FTYP + MOOV + MDAT
    yield "index_at_end", FTYP + MDAT + MOOV
    yield "empty", b""
    yield "seven_bytes", b"\x00\x00\x00\x08ftp"
    for n in (5, 8, 12, 16, 17, 20, 23, 24, 25, 100):
        yield f"garbage_head_{n}", garbage(n, n) + MDAT + MOOV
    yield "unknown_first_type", box(b"abcd", bytes(8)) + FTYP + MOOV + MDAT
    yield "mdat_size_too_large", FTYP + box(b"mdat", bytes(300), size=100000) + MOOV
    yield "mdat_size_too_small", FTYP + box(b"mdat", bytes(300), size=3) + MOOV
    yield "mdat_size_zero_before_moov", FTYP + box(b"mdat", bytes(300), size=0) + MOOV
    yield "moov_size_zero_last", FTYP + MDAT + box(b"moov", MOOV[8:], size=0)
    yield "truncated_recording", (FTYP + MOOV + box(b"mdat", bytes(1000)))[:-400]
    yield "stray_bytes_at_end", clean + b"\x01\x02\x03"
    yield "large_header", FTYP + large_box(b"mdat", bytes(200)) + MOOV
    yield "large_header_broken", FTYP + large_box(b"mdat", bytes(200), size=1 << 40) + MOOV
    yield "large_header_zero", FTYP + MOOV + large_box(b"mdat", bytes(64), size=0)
    yield "no_index", FTYP + MDAT
    frags = b"".join(box(b"moof", box(b"mfhd", bytes(8))) + box(b"mdat", bytes(40)) for _ in range(30))
    yield "fragmented", FTYP + MOOV + frags
    broken = bytearray(FTYP + MOOV + frags)
    broken[len(FTYP) + len(MOOV) + 3] ^= 0x40
    yield "fragmented_broken_moof", bytes(broken)
    yield "two_broken_sizes", FTYP + box(b"free", bytes(50), size=9999) + MOOV + \
        box(b"mdat", bytes(70), size=5) + box(b"skip", bytes(10))
    ransom = bytearray(FTYP + MDAT + MOOV)
    ransom[5:300] = garbage(295, 1)
    yield "ransomware_head", bytes(ransom)
    yield "trailer_intact", clean + trailer()
    yield "trailer_head_damage", bytes(ransom) + trailer()
    yield "trailer_only", trailer()
    yield "marker_one_byte_off", clean + trailer()[:-1] + b"]"
    yield "only_garbage", garbage(400, 9)
    yield "index_cut_in_sample_sizes", (FTYP + MDAT + FULL_MOOV)[:len(FTYP + MDAT) + 300]
    yield "index_cut_in_udta", (FTYP + MDAT + FULL_MOOV)[:-10]
    one_short = bytearray(FTYP + MDAT + box(b"moov", bytes(109)))  # size 117: 'u'
    one_short[len(FTYP) + 3] -= 1
    yield "mdat_one_byte_short", bytes(one_short)
    moov_short = bytearray(FTYP + MDAT + FULL_MOOV)
    struct.pack_into(">I", moov_short, len(FTYP + MDAT), len(FULL_MOOV) - 16)
    yield "moov_short_of_its_children", bytes(moov_short)
    frag_zero = bytearray(FTYP + FRAG_MOOV + frags)
    struct.pack_into(">I", frag_zero, len(FTYP + FRAG_MOOV) + 72, 0)  # the second moof
    yield "fragmented_zeroed_moof", bytes(frag_zero)
    yield "chain_inside_payload", FTYP + box(b"mdat", box(b"free", bytes(16)) + box(b"skip", bytes(8))) + MOOV
    # Recordings whose index lists real samples: stray bytes in front, a
    # fast-start recording cut short, a size that lands inside the index.
    front, behind = recording(), recording(index_first=False)
    yield "recording_index_at_front", front
    yield "recording_index_at_end", behind
    yield "recording_four_stray_bytes", b"\x01\x02\x03\x04" + front
    yield "recording_four_stray_bytes_index_at_end", b"\x01\x02\x03\x04" + behind
    yield "recording_twelve_stray_bytes", bytes(12) + front
    yield "recording_cut_short", front[:len(front) - 150]
    yield "recording_offsets_near_the_largest", b"\x01\x02\x03\x04" + recording(far_last_chunk=True)
    lands = bytearray(behind)
    struct.pack_into(">I", lands, 24, behind.index(b"hdlr") - 4 - 24)
    yield "recording_mdat_lands_on_hdlr", bytes(lands)
    yield "mj2_signature", box(b"jP  ", b"\x0d\x0a\x87\x0a") + clean


def main():
    OUT.mkdir(exist_ok=True)
    for name, data in seeds():
        (OUT / f"seed_{name}").write_bytes(data)


if __name__ == "__main__":
    main()
