#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Kor/Geometry/Mesh.h"
#include "OpenProjectFixture.h"

namespace Kor::Testing {

// An open project whose scans hold real sphere meshes with normals and colours.
class MeshEditsFixture : public OpenProjectFixture {
protected:
    // A sphere of about 2 r² vertices written as the scan's mesh file, its group added by NewScan.
    void AddSphereScan(std::int32_t scan, int resolution);
    Geometry::Mesh ReadScan(std::int32_t scan) const;
    void RemoveVertices(const std::vector<std::int32_t>& scans, const std::vector<std::string>& payloads);
    WebSocket::Task LastTask;

    static std::string Payload(const std::vector<std::uint32_t>& vertices);
    // About the given fraction of the vertex indexes, drawn with a fixed seed.
    static std::vector<std::uint32_t> SomeVertices(std::size_t count, double fraction, unsigned seed);
};

// Every array of the meshes equal bit for bit.
::testing::AssertionResult SameMesh(const Geometry::Mesh& expected, const Geometry::Mesh& actual);

} // namespace Kor::Testing
