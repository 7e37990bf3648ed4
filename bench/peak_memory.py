#!/usr/bin/env python3
"""Peak memory of whole runs of the tool on image shapes whose rows are few and wide, and on a
picture whose pixels start 200 MiB into the file (a sparse file), against the rule
2 x input pixel bytes + matrix pixel bytes + 16 MiB.

usage: bench/peak_memory.py path/to/quivel
Each run happens in a scratch directory; the figure is the child's peak resident set (Linux).
"""
import os
import resource
import struct
import subprocess
import sys
import tempfile

SHAPES = [  # image width, rows; matrix width, rows; bytes before the image's pixels
    (500_000, 1, 1, 1_000, 54),
    (200_000, 4, 255, 255, 54),
    (65_536, 16, 101, 101, 54),
    (65_536, 255, 255, 255, 54),
    (3_840, 2_160, 101, 101, 54),
    (1, 1, 1, 1, 200 << 20),
]


def row_bytes(width):
    return (3 * width + 3) // 4 * 4


def write_bmp(path, width, rows, offset=54):
    pixels = row_bytes(width) * rows
    header = struct.pack("<2sIHHIIiiHHIIiiII", b"BM", offset + pixels, 0, 0, offset, 40, width,
                         rows, 1, 24, 0, pixels, 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header)
        f.seek(offset)  # a hole up to the pixels: it takes no room on the disk
        # Low bytes keep the sums small and the results off the clamp.
        f.write(bytes(b % 8 for b in os.urandom(pixels)))
    return pixels


def main():
    tool = os.path.abspath(sys.argv[1])
    print(f"{'image':>16} {'matrix':>12} {'offset':>10} {'peak MiB':>9} {'rule MiB':>9} "
          f"{'within':>7}")
    for width, rows, mw, mh, offset in SHAPES:
        with tempfile.TemporaryDirectory() as scratch:
            input_bytes = write_bmp(os.path.join(scratch, "in.bmp"), width, rows, offset)
            matrix_bytes = write_bmp(os.path.join(scratch, "m.bmp"), mw, mh)
            # A child of its own, so that its peak is not hidden by an earlier, larger one.
            out = subprocess.run(
                [sys.executable, "-c",
                 "import resource,subprocess,sys;"
                 "subprocess.run(sys.argv[1:],stdout=subprocess.DEVNULL,check=True);"
                 "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)",
                 tool, "in.bmp", "m.bmp"],
                cwd=scratch, check=True, capture_output=True, text=True)
            peak = int(out.stdout) / 1024
            rule = (2 * input_bytes + matrix_bytes) / 2**20 + 16
            print(f"{width:>8} x {rows:<5} {mw:>4} x {mh:<5} {offset:>10} {peak:9.1f} {rule:9.1f} "
                  f"{'yes' if peak <= rule else 'NO':>7}")


if __name__ == "__main__":
    main()
