/*
 * Builds sphere meshes on disk as scans of an open project, sends vertex removals to that project
 * and compares meshes. A test adds its scans first, picks indexes with SomeVertices, packs them
 * with Payload and hands them to RemoveVertices. The result is then read back from the scan's
 * file, not from memory.
 */
#include "MeshEditsFixture.h"

#include <cstring>
#include <filesystem>
#include <random>

#include <open3d/geometry/TriangleMesh.h>

namespace Kor::Testing {

void MeshEditsFixture::AddSphereScan(std::int32_t scan, int resolution) {
    // The radius grows with the scan number, so scan 1 has radius 11 and scan 2 radius 12, and
    // mixed-up files would show.
    Geometry::Mesh mesh(*open3d::geometry::TriangleMesh::CreateSphere(10.0 + scan, resolution));
    mesh.ComputeVertexNormals();
    mesh.vertex_colors_.clear();
    for (const auto& vertex : mesh.vertices_) {
        // Maps each unit direction from -1..1 to the colour range 0..1.
        mesh.vertex_colors_.push_back((vertex.normalized() + Eigen::Vector3d::Ones()) / 2);
    }
    std::filesystem::create_directories(workspace.ScanDirectory(index, scan));
    mesh.Write(workspace.ScanFilename(index, scan), true, true, true, true);
    auto task = MakeTask("NewScan");
    Sorn::ScanDescriptor descriptor;
    descriptor.index = scan;
    open->NewScan(task, {descriptor}, 0);
}

Geometry::Mesh MeshEditsFixture::ReadScan(std::int32_t scan) const {
    return Geometry::Mesh(workspace.ScanFilename(index, scan));
}

void MeshEditsFixture::RemoveVertices(const std::vector<std::int32_t>& scans, const std::vector<std::string>& payloads) {
    LastTask = MakeTask("RemoveVertices", json{{"scans", scans}});
    // The callback gets the position in the scans list, not the scan number. A list longer than
    // the payloads makes at() throw.
    open->RemoveVertices(LastTask, Sorn::ReadInput<Sorn::TaskInput::OptionalRequest<Sorn::Settings::RemoveVertices>>(LastTask), [&](std::int32_t position) {
        WebSocket::Buffer buffer;
        buffer.data = payloads.at(static_cast<std::size_t>(position));
        return buffer;
    });
}

// Packs the indexes as raw four-byte integers in the machine's byte order, so three indexes give
// 12 bytes.
std::string MeshEditsFixture::Payload(const std::vector<std::uint32_t>& vertices) {
    std::string bytes(vertices.size() * 4, '\0');
    std::memcpy(bytes.data(), vertices.data(), bytes.size());
    return bytes;
}

std::vector<std::uint32_t> MeshEditsFixture::SomeVertices(std::size_t count, double fraction, unsigned seed) {
    std::mt19937 random(seed);
    std::bernoulli_distribution chosen(fraction);
    std::vector<std::uint32_t> vertices;
    for (std::size_t vertex = 0; vertex < count; ++vertex) {
        if (chosen(random)) {
            vertices.push_back(static_cast<std::uint32_t>(vertex));
        }
    }
    // The indexes are distinct but unsorted, so the edit can't rely on ascending order.
    std::shuffle(vertices.begin(), vertices.end(), random);
    return vertices;
}

namespace {

template <typename T>
bool SameBytes(const std::vector<T>& a, const std::vector<T>& b) {
    // Comparing bytes tells 0.0 from -0.0, which == would not. The empty check keeps memcmp away
    // from a possibly null data().
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

} // namespace

::testing::AssertionResult SameMesh(const Geometry::Mesh& expected, const Geometry::Mesh& actual) {
    const std::vector<std::pair<const char*, bool>> arrays{
        {"vertices", SameBytes(expected.vertices_, actual.vertices_)},
        {"normals", SameBytes(expected.vertex_normals_, actual.vertex_normals_)},
        {"colors", SameBytes(expected.vertex_colors_, actual.vertex_colors_)},
        {"triangles", SameBytes(expected.triangles_, actual.triangles_)},
        {"triangle normals", SameBytes(expected.triangle_normals_, actual.triangle_normals_)},
        {"uvs", SameBytes(expected.uvs, actual.uvs)},
        {"triangle uvs", SameBytes(expected.triangle_uvs_, actual.triangle_uvs_)},
    };
    for (const auto& [name, same] : arrays) {
        if (!same) {
            return ::testing::AssertionFailure() << "the " << name << " differ (" << expected.vertices_.size()
                                                 << " and " << actual.vertices_.size() << " vertices)";
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace Kor::Testing
