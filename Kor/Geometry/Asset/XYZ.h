#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "Kor/Geometry/Asset/Format.h"

namespace Kor::Geometry::Asset {

// XYZ point files: a header line, then one text line per point with x, y, z and optionally the
// normal, each value as "%15.8e" (which carries a float exactly), separated by one blank.

// normals may be null.
void WriteXYZ(std::ostream& out, std::uint64_t count, const float* positions, const float* normals);
void WriteXYZ(const std::string& path, std::uint64_t count, const float* positions, const float* normals);
// The normals are written only when there is one per position.
void WriteXYZ(const std::string& path, const std::vector<Eigen::Vector3d>& positions,
              const std::vector<Eigen::Vector3d>& normals);

// Skips what is not a point line. The first point line decides whether normals are read; a later
// line without a normal drops all normals.
void ReadXYZ(std::istream& in, std::vector<std::array<float, 3>>& positions,
             std::vector<std::array<float, 3>>& normals);
void ReadXYZ(const std::string& path, std::vector<std::array<float, 3>>& positions,
             std::vector<std::array<float, 3>>& normals);

// Gathers the vertices of all meshes into one XYZ file.
class XYZExporter : public Exporter {
public:
    explicit XYZExporter(bool normals) : Exporter(normals, true, true, true) {}
    ~XYZExporter() override;

    void AddMesh(const Mesh& mesh) override;
    void AddMesh(Mesh&& mesh) override;
    void Write(const std::string& path) override;

private:
    std::vector<Eigen::Vector3d> m_positions;
    std::vector<Eigen::Vector3d> m_normals;
};

} // namespace Kor::Geometry::Asset
