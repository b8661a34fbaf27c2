#!/usr/bin/python3
"""Stand-in models of real size: each given model is copied with an extra initializer of zero
bytes, so that the file is as large as the real model it stands in for and is read, parsed and
hashed like one, while it still answers as the small stand-in does.

The initializer is appended as a second "graph" field of the model message, which a protobuf
reader merges into the first: no model is parsed or rewritten here, so a model of hundreds of
mebibytes is written in the time the disk takes.

Usage: make_large_stand_ins.py IN_MODEL OUT_MODEL MIB [IN_MODEL OUT_MODEL MIB ...]"""

import os
import shutil
import sys


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(number, wire, payload=b""):
    return varint(number << 3 | wire) + payload


def append_weights(dst, size):
    name = b"stand_in_weights"
    # TensorProto: dims (1), data_type (2, UINT8 = 2), name (8), raw_data (9).
    head = (field(1, 0, varint(size)) + field(2, 0, varint(2)) +
            field(8, 2, varint(len(name)) + name) + field(9, 2, varint(size)))
    tensor_len = len(head) + size
    graph = field(5, 2, varint(tensor_len))  # GraphProto.initializer
    model = field(7, 2, varint(len(graph) + tensor_len))  # ModelProto.graph
    block = bytes(1 << 20)
    with open(dst, "ab") as f:
        f.write(model + graph + head)
        left = size
        while left:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def main():
    args = sys.argv[1:]
    if not args or len(args) % 3 != 0:
        sys.exit(__doc__)
    for i in range(0, len(args), 3):
        src, dst, mib = args[i], args[i + 1], int(args[i + 2])
        os.makedirs(os.path.dirname(dst) or ".", exist_ok=True)
        shutil.copyfile(src, dst + ".tmp")
        append_weights(dst + ".tmp", mib << 20)
        os.replace(dst + ".tmp", dst)


if __name__ == "__main__":
    main()
