/*
 * Feeds Import a table of malformed or oversized uploads and checks that each costs no more than
 * itself. A row pairs a Maker, which writes the upload, with the outcome expected of it: a refusal
 * message, an exact list of ignored files, or a bare count of them. The test body makes a fresh
 * directory, runs the maker, starts measuring memory, and then imports. Afterwards it compares the
 * result and looks at the disk for leftovers and non-finite positions. Makers for archives run
 * Python, most of them with statements appended to a shared script that can write records that
 * disagree with the data.
 */
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ImportFixtures.h"
#include "Kor/Sorn/Operations/Import.h"
#include "Support/PeakMemory.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {
namespace {

using Error = Descriptors::Import::Error;

// Writes the hostile upload into the path.
using Maker = std::function<void(const std::string& path)>;

// A zip archive with one deflated entry whose headers declare 1 KiB while its data inflates
// to 2 GiB of zeros, built byte by byte so that nothing checks the lie.
void LyingArchive(const std::string& path) {
    // The data is compressed in 2048 chunks of 1 MiB, so the script never holds the 2 GiB itself.
    // The window size of -15 gives a raw deflate stream, which is what method 8 of a zip entry
    // holds. The checksum is that of 1024 zeros, so it agrees with the declared size and only
    // inflating the entry reveals the excess.
    Testing::RunPython(R"(
import struct, sys, zlib
packer = zlib.compressobj(1, zlib.DEFLATED, -15)
chunk = bytes(1 << 20)
data = b"".join(packer.compress(chunk) for _ in range(2048)) + packer.flush()
name = b"bomb.obj"
crc, declared = zlib.crc32(bytes(1024)), 1024
local = struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, 8, 0, 0, crc, len(data), declared, len(name), 0)
central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 20, 0, 8, 0, 0, crc, len(data), declared,
                      len(name), 0, 0, 0, 0, 0, 0)
with open(sys.argv[1], "wb") as out:
    out.write(local + name + data)
    offset = out.tell()
    out.write(central + name)
    out.write(struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 1, 1, len(central) + len(name), offset, 0))
)",
                       {path});
}

// The upload starts with the first two bytes of a zip signature and holds no archive. Its row
// expects it to be listed as "Upload", the name given to Import, and not under the name of an
// entry.
void PkAndNoise(const std::string& path) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    Testing::RunPython(R"(
import random, sys
random.seed(7)
open(sys.argv[1], "wb").write(b"PK" + bytes(random.getrandbits(8) for _ in range(65536)))
)",
                       {path});
}

// The returned maker keeps its own copy of the text and writes nothing until the test calls it
// with a path.
Maker Text(const std::string& text) {
    return [text](const std::string& path) { Testing::WriteFileBytes(path, text); };
}

// Only the first face is valid with three vertices. Index 99 lies past the end, -50 counts back
// from the last vertex to before the first, and 2147483647 is the largest 32-bit signed value. The
// row expects the whole file to be refused, not just the bad faces.
const std::string badIndexObj =
    "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 1 2 99\nf -1 -2 -50\nf 2147483647 1 2\n";
// The header promises 2147483648 vertices of 12 bytes, 24 GiB in all, and the count is one more
// than a 32-bit signed integer holds. The body has 40 bytes, enough for three vertices, so a
// reader that reserves room by the header alone would ask for the 24 GiB.
const std::string hugePly =
    "ply\nformat binary_little_endian 1.0\nelement vertex 2147483648\nproperty float x\nproperty float y\n"
    "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n" + std::string(40, '\1');

// Corners are passed as text, so that a row can write "nan" where a number belongs.
std::string Facet(const std::string& a, const std::string& b, const std::string& c) {
    return " facet normal 0 0 1\n  outer loop\n   vertex " + a + "\n   vertex " + b + "\n   vertex " + c +
           "\n  endloop\n endfacet\n";
}
// Every facet has at least one corner with a NaN, so none can be kept. The file itself is
// readable, which is why its row expects MeshIsEmpty and not CannotReadFile.
const std::string nanStl = "solid n\n" + Facet("nan nan nan", "1 0 0", "0 1 0") + Facet("nan 0 0", "nan 1 0", "0 nan 1") +
                           "endsolid n\n";
// The second facet is finite, so the file must still give a scan, made without the first facet.
const std::string partlyNanStl = "solid n\n" + Facet("nan nan nan", "1 0 0", "0 1 0") + Facet("0 0 0", "1 0 0", "0 1 0") +
                                 "endsolid n\n";

// Python statements that write a zip archive to sys.argv[1] entry by entry, with the sizes and
// offsets each record declares given freely. entry() writes a local header and the data (stored,
// or deflated when the original is given) and returns a central record pointing at it, or only
// the record when given an offset; finish() writes the directory.
const std::string archiveWriter = R"(
import struct, sys, zlib
out = open(sys.argv[1], 'wb')
def entry(name, data, original=None, packed=None, declared=None, offset=None):
    name = name.encode()
    method = 0 if original is None else 8
    crc = zlib.crc32(data if original is None else original)
    here = out.tell() if offset is None else offset
    size = len(data) if packed is None else packed
    unpacked = declared if declared is not None else len(data if original is None else original)
    if offset is None:
        out.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0, crc, size, unpacked, len(name), 0))
        out.write(name + data)
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, method, 0, 0, crc, size, unpacked,
                       len(name), 0, 0, 0, 0, 0, here) + name
def finish(records):
    start = out.tell()
    for record in records:
        out.write(record)
    out.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(records), len(records), out.tell() - start, start, 0))
def deflated(data):
    packer = zlib.compressobj(6, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()
cube = b'solid c\n' + b''.join(b'facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 %d\n'
                                 b'endloop\nendfacet\n' % i for i in range(12)) + b'endsolid c\n'
)";

// The statements run after archiveWriter and can use its entry(), finish(), deflated() and cube.
// They must end with finish() to get a directory. The row with 100000 entries closes out and uses
// zipfile instead, because finish() packs the count into 16 bits, which end at 65535.
Maker Written(const std::string& statements) {
    return [statements](const std::string& path) { Testing::RunPython(archiveWriter + statements, {path}); };
}

struct Hostile {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    std::string name;
    Maker make;
    // Compared in order as well as in content, and only when ignoredCount is 0.
    std::vector<std::pair<std::string, Error>> ignored;
    std::size_t imported;
    // When above 0, each ignored file must also carry CannotReadFile. The row at the limit uses
    // it: 999 empty entries are ignored and one cube is imported, which makes 1000.
    std::size_t ignoredCount;  // for uploads too many to list
    // Left empty, it means that Import must not throw at all.
    std::string refusal = {};  // the whole message when the upload is refused as a whole
};

class ImportHostileTest : public ::testing::TestWithParam<Hostile> {};

// Each upload costs at most its own files: clean codes, nothing left in the work folder, no
// scan with a non-finite position, and the process lives on with bounded memory. An archive that
// would cost far more than its upload is refused as a whole, with a message that says why,
// before anything of it is unpacked.
TEST_P(ImportHostileTest, GivesCleanCodesAndKeepsTheProcessWhole) {
    const auto& row = GetParam();
    Testing::TemporaryDirectory root;
    const std::string upload = root / "Import.bin";
    // Not created here, so that its existence after a refusal shows that unpacking had begun.
    const std::string work = root / "Import";
    const std::string scans = root / "Scans";
    fs::create_directories(scans);
    // Runs before the measurement starts, so the cost of building the upload is not charged to the
    // import.
    row.make(upload);

    // Only this import's own peak counts, not what the tests before it in this process left behind.
    const Testing::PeakMemory peak;
    ASSERT_TRUE(peak.Measures()) << peak.Why();
    // Stays empty when Import throws, so the counts below also hold for refused uploads, whose
    // rows expect nothing imported and nothing ignored.
    ImportResult result;
    const auto message =
        Testing::ThrownMessage([&] { result = Import(upload, work, scans, 1, "Upload", 1, true, {}); });

    EXPECT_EQ(message, row.refusal.empty() ? "no exception" : row.refusal);
    if (!row.refusal.empty()) {
        EXPECT_FALSE(fs::exists(work)) << "the refused archive was unpacked";
        EXPECT_TRUE(fs::is_empty(scans));
    }
    EXPECT_EQ(result.imported.size(), row.imported);
    if (row.ignoredCount > 0) {
        ASSERT_EQ(result.ignored.size(), row.ignoredCount);
        for (const auto& ignored : result.ignored) {
            ASSERT_EQ(ignored.error, Error::CannotReadFile) << ignored.file;
        }
    } else {
        std::vector<std::pair<std::string, Error>> ignored;
        for (const auto& entry : result.ignored) {
            ignored.emplace_back(entry.file, entry.error);
        }
        EXPECT_EQ(ignored, row.ignored);
    }
    // Folders of unpacked entries may stay, files may not. The check for existence comes first
    // because iterating over a missing folder throws.
    if (fs::exists(work)) {
        for (const auto& entry : fs::recursive_directory_iterator(work)) {
            EXPECT_FALSE(entry.is_regular_file()) << entry.path() << " was left behind";
        }
    }
    for (const auto& group : result.groups) {
        for (const auto& scan : group.scans) {
            // The mesh is read back from the disk, so the check covers what was really stored.
            const auto mesh = Testing::ReadScanMesh(scans + "/Scan-" + std::to_string(scan.index) + "/Scan-" +
                                                    std::to_string(scan.index) + ".ply");
            for (const auto& p : mesh.positions) {
                ASSERT_TRUE(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]));
            }
            // Centring is switched on, so a NaN that entered the mean of the positions would show
            // up here.
            EXPECT_TRUE(std::isfinite(scan.translation[0]));
        }
    }
    // The limit is 1 GiB, half of what the entry of LyingArchive inflates to.
    EXPECT_LT(peak.KibibytesAbove(), 1 << 20) << "kibibytes at the peak above the start: the upload was held in memory";
}

// Ends the refusals over the number of entries and the total size, where smaller archives would
// help. Those over shared bytes or packing ratios go without it. The two leading spaces count,
// since messages are compared whole.
const std::string splitIt = "  Split it into smaller archives.";

// Several rows depend on their numbers. Three meshes declaring 3 GiB each make 9 GiB, over the
// limit of 8, while each size still fits a 32-bit field. Their declared packed size of 1 GiB keeps
// the ratio at 3, below the limit of 100. It also makes their ranges overlap, so the row expects
// the size to be reported ahead of shared bytes. In the row with a header inside other data,
// outer.stl is recorded again with twice its packed size, which reaches past its own data over the
// header of inner.stl. The last row shows that ordinary text passes the ratio checks.
INSTANTIATE_TEST_SUITE_P(
    Uploads, ImportHostileTest,
    ::testing::Values(
        Hostile{"EntryDeclaring1KiBThatInflatesTo2GiB", LyingArchive, {{"bomb.obj", Error::Unspecified}}, 0, 0},
        Hostile{"PKFollowedByRandomBytes", PkAndNoise, {{"Upload", Error::CannotReadFile}}, 0, 0},
        Hostile{"ObjFaceIndicesOutOfRangeAndNegative", Text(badIndexObj), {{"Upload", Error::CannotReadFile}}, 0, 0},
        Hostile{"PlyDeclaring2To31VerticesOverATinyBody", Text(hugePly), {{"Upload", Error::CannotReadFile}}, 0, 0},
        Hostile{"StlWithOnlyNaNCorners", Text(nanStl), {{"Upload", Error::MeshIsEmpty}}, 0, 0},
        Hostile{"StlWithSomeNaNCorners", Text(partlyNanStl), {}, 1, 0},
        Hostile{"AThousandEntriesAreTaken",
                Written("finish([entry('e%d.obj' % i, b'') for i in range(999)] + [entry('cube.stl', cube)])\n"),
                {},
                1,
                999},
        Hostile{"OneEntryMoreIsRefused",
                Written("finish([entry('e%d.obj' % i, b'') for i in range(1001)])\n"),
                {},
                0,
                0,
                "Cannot import the archive.  It holds 1001 entries, more than the 1000 that one import takes." +
                    splitIt},
        Hostile{"HundredThousandEmptyEntries",
                Written("import zipfile\n"
                        "out.close()\n"
                        "with zipfile.ZipFile(sys.argv[1], 'w') as archive:\n"
                        "    for i in range(100000):\n"
                        "        archive.writestr('e%d.obj' % i, b'')\n"),
                {},
                0,
                0,
                "Cannot import the archive.  It holds 100000 entries, more than the 1000 that one import takes." +
                    splitIt},
        Hostile{"TwoHundredEntriesSharingOneMesh",
                Written("first = entry('copy0.stl', cube)\n"
                        "finish([first] + [entry('copy%d.stl' % i, cube, offset=0) for i in range(1, 200)])\n"),
                {},
                0,
                0,
                "Cannot import the archive.  Its entries \"copy0.stl\" and \"copy1.stl\" share their bytes, which no "
                "archiving program writes."},
        Hostile{"AHeaderInsideTheDataOfAnother",
                Written("outer = entry('outer.stl', cube)\n"
                        "inner = entry('inner.stl', cube)\n"
                        "finish([entry('outer.stl', cube, packed=2 * len(cube), offset=0), inner])\n"),
                {},
                0,
                0,
                "Cannot import the archive.  Its entries \"outer.stl\" and \"inner.stl\" share their bytes, which no "
                "archiving program writes."},
        Hostile{"ZerosInflatingAThousandfold",
                Written("zeros = bytes(64 << 20)\n"
                        "finish([entry('zeros.stl', deflated(zeros), original=zeros)])\n"),
                {},
                0,
                0,
                "Cannot import the archive.  Its entry \"zeros.stl\" unpacks to 1028 times its packed size; mesh "
                "files unpack to less than 100 times theirs."},
        // Each entry at the floor of the check per entry: the archive as a whole is refused.
        Hostile{"AThousandMebibytesOfZerosInAThousandEntries",
                Written("zeros = bytes(1 << 20)\n"
                        "packed = deflated(zeros)\n"
                        "finish([entry('part%d.stl' % i, packed, original=zeros) for i in range(1000)])\n"),
                {},
                0,
                0,
                "Cannot import the archive.  Its mesh files together unpack to 927 times the size of the archive; "
                "mesh files unpack to less than 100 times theirs."},
        Hostile{
            "MeshesDeclaringMoreThanOneImportTakes",
            Written("finish([entry('part%d.stl' % i, cube, packed=1 << 30, declared=3 << 30) for i in range(3)])\n"),
            {},
            0,
            0,
            "Cannot import the archive.  Its mesh files unpack to more than the 8.0 GiB that one import takes." +
                splitIt},
        Hostile{"ALargeTextMeshIsTaken",
                Written("import random\n"
                        "random.seed(5)\n"
                        "facets = b''.join(b'facet normal 0 0 1\\nouter loop\\n' + b''.join(b'vertex %.6f %.6f "
                        "%.6f\\n' % (random.random(), random.random(), random.random()) for _ in range(3)) + "
                        "b'endloop\\nendfacet\\n' for _ in range(20000))\n"
                        "text = b'solid s\\n' + facets + b'endsolid s\\n'\n"
                        "finish([entry('scan.stl', deflated(text), original=text)])\n"),
                {},
                1,
                0}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace Kor::Sorn
