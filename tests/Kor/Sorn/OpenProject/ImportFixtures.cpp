/*
 * Builds small inputs on disk for tests and reads results back as meshes or directory listings.
 * Cube supplies geometry that WriteCube saves through the geometry library, while WriteObj writes
 * its text directly and PythonZip hands the packing to a Python child process started by
 * RunPython. The fatal assertions in these helpers return from the helper alone, so a caller goes
 * on after a failure unless it checks for one.
 */
#include "ImportFixtures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Kor/Core/System.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Geometry/Asset/ReadWrite.h"

namespace fs = std::filesystem;

namespace Kor::Testing {

Geometry::AnyMesh Cube(double side, const std::array<float, 3>& corner) {
    // Each face lists its corners so that, for a positive side, the normals point outwards;
    // reordering a row would turn that face inside out.
    static const int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    std::array<float, 3> corners[8];
    // The bits of i choose the corner: bit 0 moves along x, bit 1 along y, bit 2 along z. Corner 5
    // (binary 101) is thus shifted by side in x and z.
    for (int i = 0; i < 8; ++i) {
        corners[i] = {corner[0] + static_cast<float>((i & 1) ? side : 0),
                      corner[1] + static_cast<float>((i & 2) ? side : 0),
                      corner[2] + static_cast<float>((i & 4) ? side : 0)};
    }
    Geometry::AnyMesh mesh;
    for (const auto& face : faces) {
        for (const auto& triangle : {std::array<int, 3>{face[0], face[1], face[2]}, {face[0], face[2], face[3]}}) {
            // Triangles share no vertices, so the mesh ends with 36 positions for 12 triangles,
            // and coinciding corners are left unmerged.
            const auto first = static_cast<std::uint32_t>(mesh.positions.size());
            for (const int corner : triangle) {
                mesh.positions.push_back(corners[corner]);
            }
            mesh.triangles.push_back({first, first + 1, first + 2});
        }
    }
    return mesh;
}

void WriteCube(const std::string& path) {
    Geometry::Asset::Write(path, Cube(10, {1, 2, 3}), false, false, true, false);
}

void WriteObj(const std::string& path, const std::vector<Geometry::AnyMesh>& meshes) {
    std::ofstream file(path);
    // OBJ counts vertices from 1 and across the whole file, not per object. After a first cube of
    // 36 positions the offset is 37, and the second cube's first face reads 37 38 39.
    std::size_t offset = 1;
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        file << "o part" << m << "\n";
        for (const auto& p : meshes[m].positions) {
            file << "v " << p[0] << " " << p[1] << " " << p[2] << "\n";
        }
        for (const auto& t : meshes[m].triangles) {
            file << "f " << t[0] + offset << " " << t[1] + offset << " " << t[2] + offset << "\n";
        }
        offset += meshes[m].positions.size();
    }
    ASSERT_TRUE(file.good());
}

void RunPython(const std::string& program, const std::vector<std::string>& arguments) {
    // A program that hangs is ended after 300 seconds; timeout then exits with a nonzero status,
    // which fails the assertion below.
    std::vector<std::string> command{"timeout", "300", "/usr/bin/python3", "-c", program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto result = RunCommand(command);
    ASSERT_EQ(result.exitStatus, 0) << result.output;
}

// Names and paths alternate after the archive in the arguments, so the program picks them apart
// with a step of two. An empty path gives an entry without content.
void PythonZip(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::string> arguments{archive};
    for (const auto& [name, path] : entries) {
        arguments.push_back(name);
        arguments.push_back(path);
    }
    RunPython(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as archive:
    for name, path in zip(sys.argv[2::2], sys.argv[3::2]):
        info = zipfile.ZipInfo(name)
        info.compress_type = zipfile.ZIP_DEFLATED
        archive.writestr(info, open(path, "rb").read() if path else b"")
)",
              arguments);
}

Geometry::AnyMesh ReadScanMesh(const std::string& path) {
    Geometry::AnyMesh mesh;
    Geometry::Asset::ReadPLY(path, mesh, false);
    return mesh;
}

// Lists folders as well as files, relative to the directory, and sorts them because the iteration
// order is unspecified.
std::vector<std::string> ListTree(const std::string& directory) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        paths.push_back(fs::relative(entry.path(), directory).string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

} // namespace Kor::Testing
