#pragma once

#include <string>

#include "Kor/Geometry/Asset/Format.h"
#include "Kor/Geometry/Mesh.h"

namespace Kor::Geometry::Asset {

// Joins all meshes into one PLY file. Texture data survives only when one mesh was added.
class PLYExporter : public Exporter {
public:
    PLYExporter(bool normals, bool colors, bool faces, bool textures) : Exporter(normals, colors, faces, textures) {}
    ~PLYExporter() override;

    void AddMesh(const Mesh& mesh) override;
    void AddMesh(Mesh&& mesh) override;
    void Write(const std::string& path) override;

private:
    Mesh m_mesh;
};

} // namespace Kor::Geometry::Asset
