"""Writes hostile project archives, one zip file per name below, into the folder given as the
only argument. Each is what a peer could upload as a project; the test that runs this script
says what the import must make of each. Usage: hostile_archives.py <folder>."""

import os
import struct
import sys
import zipfile

PROJECT = b'{"index": 3, "name": "Hostile"}'
MEBIBYTE = 1 << 20


def write(folder, name, entries, compression=zipfile.ZIP_DEFLATED):
    """entries: (entry name or ZipInfo, bytes) pairs, stored in this order."""
    path = os.path.join(folder, name + ".zip")
    with zipfile.ZipFile(path, "w", compression) as archive:
        for entry, data in entries:
            archive.writestr(entry, data)
    return path


def declare_sizes(path, entry, size):
    """Rewrites the sizes that the local and the central header declare for the entry."""
    data = bytearray(open(path, "rb").read())
    name = entry.encode()
    # signature, offset of the sizes, offset of the name length, offset of the name
    for signature, sizes, length, start in ((b"PK\x03\x04", 18, 26, 30), (b"PK\x01\x02", 20, 28, 46)):
        header = data.find(signature)
        while header >= 0:
            (name_length,) = struct.unpack_from("<H", data, header + length)
            if data[header + start: header + start + name_length] == name:
                struct.pack_into("<II", data, header + sizes, size, size)
            header = data.find(signature, header + 4)
    open(path, "wb").write(bytes(data))


def main(folder):
    project = ("Project-3.json", PROJECT)
    write(folder, "parent-escape", [project, ("../evil", b"evil")])
    write(folder, "absolute", [project, ("/abs/evil", b"evil")])
    write(folder, "backslashes", [project, ("dir\\..\\..\\evil", b"evil")])
    write(folder, "directory-entry", [project, (zipfile.ZipInfo("Scans/Scan-1/Textures/"), b""),
                                      ("Scans/Scan-1/Scan-1.json", b"{}")])
    write(folder, "two-project-files", [("Project-2.json", PROJECT), ("Project-7.json", PROJECT)])
    write(folder, "project-zero", [("Project-0.json", PROJECT)])
    write(folder, "project-in-a-folder", [("Scans/Project-3.json", PROJECT), ("Project-3a.json", PROJECT)])
    write(folder, "leading-zeros", [("Project-007.json", PROJECT), ("notes.txt", b"kept")])
    write(folder, "number-too-large", [("Project-99999999999.json", PROJECT)])
    write(folder, "number-one-past-largest", [("Project-2147483648.json", PROJECT)])
    write(folder, "largest-number", [("Project-0002147483647.json", PROJECT)])
    write(folder, "index-inside-differs", [("Project-4.json", b'{"index": 9, "name": "Four"}')])
    write(folder, "wrong-json-kind", [("Project-3.json", b'[1, 2, 3]')])
    write(folder, "not-json", [("Project-3.json", b'{"index": ')])
    write(folder, "bad-group", [("Project-3.json", b'{"index": 3, "groups": {"name": 5}}')])
    bomb = write(folder, "size-bomb", [project, ("Scans/zeros.bin", bytes(64 * MEBIBYTE))])
    declare_sizes(bomb, "Scans/zeros.bin", 1024)
    write(folder, "zeros", [project] + [("Scans/Zeros/%d.bin" % i, bytes(MEBIBYTE)) for i in range(3)])
    many = [project] + [("Scans/Many/%06d" % i, b"") for i in range(100000)]
    write(folder, "many-entries", many, zipfile.ZIP_STORED)
    whole = open(write(folder, "whole", [project, ("Scans/data.bin", os.urandom(MEBIBYTE))]), "rb").read()
    open(os.path.join(folder, "truncated.zip"), "wb").write(whole[: len(whole) // 2])
    os.remove(os.path.join(folder, "whole.zip"))


if __name__ == "__main__":
    main(sys.argv[1])
