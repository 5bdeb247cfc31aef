#!/usr/bin/env python3
"""Writes an Ogg Opus file as an SFU records a participant who is mostly muted.

The recorder writes one packet per page and takes each page's granule position from the RTP
clock (48 kHz, plus OpusHead's pre-skip). While muted, the client sends discontinuous
transmission: a TOC-only packet (one byte, a 20 ms frame without data) every 400 ms, so the
granule positions jump by 19200 between those packets. Speech is real libopus, made by ffmpeg.

  dtx_ogg.py OUT SCRIPT
  SCRIPT: comma-separated "speech:SECONDS" and "dtx:SECONDS" parts, in order, e.g.
          speech:1,dtx:1140,speech:1,dtx:600
"""
import os
import struct
import subprocess
import sys
import tempfile

PRE_SKIP = 312
RATE = 48000
FRAME = 960  # 20 ms at 48 kHz
DTX_EVERY = 19200  # 400 ms


def crc32_ogg(data):
    crc = 0
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def page(packet, granule, serial, seq, flags):
    lacing = bytes([255] * (len(packet) // 255) + [len(packet) % 255])
    header = struct.pack("<4sBBqIIIB", b"OggS", 0, flags, granule, serial, seq, 0, len(lacing))
    body = header + lacing + packet
    crc = crc32_ogg(body)
    return body[:22] + struct.pack("<I", crc) + body[26:]


def speech_packets(seconds, frequency):
    """libopus packets of 20 ms each: seconds of a tone that glides, as speech would."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "speech.ogg")
        subprocess.run(
            ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
             f"sine=frequency={frequency}:sample_rate=48000:duration={seconds}",
             "-c:a", "libopus", "-b:a", "24k", "-frame_duration", "20", path],
            check=True, timeout=60)
        data = open(path, "rb").read()
    packets, current, at = [], b"", 0
    while at < len(data):
        assert data[at:at + 4] == b"OggS", "not an Ogg page"
        count = data[at + 26]
        lacing = data[at + 27:at + 27 + count]
        at += 27 + count
        for size in lacing:
            current += data[at:at + size]
            at += size
            if size < 255:
                packets.append(current)
                current = b""
    return packets[2:]  # OpusHead and OpusTags are written anew


def main():
    out, script = sys.argv[1], sys.argv[2]
    serial, seq, pages = 0x5F3759DF, 0, []
    head = struct.pack("<8sBBHIhB", b"OpusHead", 1, 1, PRE_SKIP, RATE, 0, 0)
    tags = struct.pack("<8sI", b"OpusTags", 4) + b"test" + struct.pack("<I", 0)
    pages.append(page(head, 0, serial, 0, 0x02))
    pages.append(page(tags, 0, serial, 1, 0))
    seq = 2
    samples = 0  # the RTP clock, in samples from the start
    tone = 300
    toc = None
    for part in script.split(","):
        kind, seconds = part.split(":")
        seconds = float(seconds)
        if kind == "speech":
            for packet in speech_packets(seconds, tone):
                toc = packet[0] & 0xFC if toc is None else toc
                samples += FRAME
                pages.append(page(packet, PRE_SKIP + samples, serial, seq, 0))
                seq += 1
            tone += 200
        elif kind == "dtx":
            assert toc is not None, "DTX follows speech"
            end = samples + int(seconds * RATE)
            while samples + DTX_EVERY <= end:
                samples += DTX_EVERY
                pages.append(page(bytes([toc]), PRE_SKIP + samples, serial, seq, 0))
                seq += 1
        else:
            raise SystemExit(f"unknown part {kind}")
    last = bytearray(pages[-1])
    last[5] |= 0x04  # end of stream
    last[22:26] = b"\0\0\0\0"
    last[22:26] = struct.pack("<I", crc32_ogg(bytes(last)))
    pages[-1] = bytes(last)
    with open(out, "wb") as f:
        f.write(b"".join(pages))


if __name__ == "__main__":
    main()
