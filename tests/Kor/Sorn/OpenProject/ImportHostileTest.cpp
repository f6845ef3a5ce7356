#include <filesystem>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "Kor/Sorn/Import.h"
#include "ImportFixtures.h"
#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {
namespace {

using Error = Descriptors::Import::Error;

// Writes the hostile upload into the path.
using Maker = std::function<void(const std::string& path)>;

// A zip archive with one deflated entry whose headers declare 1 KiB while its data inflates
// to 2 GiB of zeros, built byte by byte so that nothing checks the lie.
void LyingArchive(const std::string& path) {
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

void ManyEmptyEntries(const std::string& path) {
    Testing::RunPython(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as archive:
    for i in range(100000):
        archive.writestr("e%d.obj" % i, b"")
)",
                       {path});
}

void PkAndNoise(const std::string& path) {
    Testing::RunPython(R"(
import random, sys
random.seed(7)
open(sys.argv[1], "wb").write(b"PK" + bytes(random.getrandbits(8) for _ in range(65536)))
)",
                       {path});
}

Maker Text(const std::string& text) {
    return [text](const std::string& path) { Testing::WriteFileBytes(path, text); };
}

const std::string badIndexObj =
    "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 1 2 99\nf -1 -2 -50\nf 2147483647 1 2\n";
const std::string hugePly =
    "ply\nformat binary_little_endian 1.0\nelement vertex 2147483648\nproperty float x\nproperty float y\n"
    "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n" + std::string(40, '\1');

std::string Facet(const std::string& a, const std::string& b, const std::string& c) {
    return " facet normal 0 0 1\n  outer loop\n   vertex " + a + "\n   vertex " + b + "\n   vertex " + c +
           "\n  endloop\n endfacet\n";
}
const std::string nanStl = "solid n\n" + Facet("nan nan nan", "1 0 0", "0 1 0") + Facet("nan 0 0", "nan 1 0", "0 nan 1") +
                           "endsolid n\n";
const std::string partlyNanStl = "solid n\n" + Facet("nan nan nan", "1 0 0", "0 1 0") + Facet("0 0 0", "1 0 0", "0 1 0") +
                                 "endsolid n\n";

struct Hostile {
    std::string name;
    Maker make;
    std::vector<std::pair<std::string, Error>> ignored;
    std::size_t imported;
    std::size_t ignoredCount;  // for uploads too many to list
};

class ImportHostileTest : public ::testing::TestWithParam<Hostile> {};

// Each upload costs at most its own files: clean codes, nothing left in the work folder, no
// scan with a non-finite position, and the process lives on with bounded memory.
TEST_P(ImportHostileTest, GivesCleanCodesAndKeepsTheProcessWhole) {
    const auto& row = GetParam();
    Testing::TemporaryDirectory root;
    const std::string upload = root / "Import.bin";
    const std::string work = root / "Import";
    const std::string scans = root / "Scans";
    fs::create_directories(scans);
    row.make(upload);

    const auto result = Import(upload, work, scans, 1, "Upload", 1, true, {});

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
    if (fs::exists(work)) {
        for (const auto& entry : fs::recursive_directory_iterator(work)) {
            EXPECT_FALSE(entry.is_regular_file()) << entry.path() << " was left behind";
        }
    }
    for (const auto& group : result.groups) {
        for (const auto& scan : group.scans) {
            const auto mesh = Testing::ReadScanMesh(scans + "/Scan-" + std::to_string(scan.index) + "/Scan-" +
                                                    std::to_string(scan.index) + ".ply");
            for (const auto& p : mesh.positions) {
                ASSERT_TRUE(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]));
            }
            EXPECT_TRUE(std::isfinite(scan.translation[0]));
        }
    }
    rusage usage{};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 1 << 20) << "kibibytes at the peak: the upload was held in memory";
}

INSTANTIATE_TEST_SUITE_P(
    Uploads, ImportHostileTest,
    ::testing::Values(
        Hostile{"EntryDeclaring1KiBThatInflatesTo2GiB", LyingArchive, {{"bomb.obj", Error::Unspecified}}, 0, 0},
        Hostile{"HundredThousandEmptyEntries", ManyEmptyEntries, {}, 0, 100000},
        Hostile{"PKFollowedByRandomBytes", PkAndNoise, {{"Upload", Error::CannotReadFile}}, 0, 0},
        Hostile{"ObjFaceIndicesOutOfRangeAndNegative", Text(badIndexObj), {{"Upload", Error::CannotReadFile}}, 0, 0},
        Hostile{"PlyDeclaring2To31VerticesOverATinyBody", Text(hugePly), {{"Upload", Error::CannotReadFile}}, 0, 0},
        Hostile{"StlWithOnlyNaNCorners", Text(nanStl), {{"Upload", Error::MeshIsEmpty}}, 0, 0},
        Hostile{"StlWithSomeNaNCorners", Text(partlyNanStl), {}, 1, 0}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace Kor::Sorn
