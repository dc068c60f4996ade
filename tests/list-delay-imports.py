#!/usr/bin/env python3
"""Prints the imports a PE32 image loads on first use, one "DLL function" a
line, for the checks of the DLLs' import tables.

    list-delay-imports.py IMAGE

GNU ld leaves the delay-import directory of the header empty, so the
descriptors are found by their shape, as the loader-side helper never needs
the directory: attributes 1 (addresses relative to the image), then the
DLL's name, its handle, its address table and its name table.
"""
import struct
import sys


def main():
    data = open(sys.argv[1], "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    size_of_image = struct.unpack_from("<I", data, pe + 24 + 56)[0]
    table = [struct.unpack_from("<8xIIII", data, pe + 24 + optional + 40 * i) for i in range(sections)]

    def offset(rva):
        for vsize, va, rsize, raw in table:
            if va <= rva < va + max(vsize, rsize):
                return raw + rva - va
        return None

    def text(rva):
        at = offset(rva)
        return data[at:data.index(b"\0", at)].decode("ascii", "replace") if at is not None else ""

    for vsize, va, rsize, raw in table:
        for at in range(raw, raw + min(vsize, rsize) - 32 + 1, 4):
            attributes, name, handle, iat, names = struct.unpack_from("<5I", data, at)
            if attributes != 1 or not all(0 < v < size_of_image for v in (name, handle, iat, names)):
                continue
            dll = text(name)
            if not dll.lower().endswith(".dll"):
                continue
            entry = offset(names)
            while entry is not None:
                thunk = struct.unpack_from("<I", data, entry)[0]
                if thunk == 0:
                    break
                print(dll, "#%d" % (thunk & 0xFFFF) if thunk & 0x80000000 else text(thunk + 2))
                entry += 4


if __name__ == "__main__":
    main()
