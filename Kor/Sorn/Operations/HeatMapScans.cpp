/*
 * Describes the scans behind a heat map as a file name with a pose, and merges their meshes into
 * one. HeatMap::Scans takes the poses from the project's group-to-world transforms, the JSON
 * functions store and restore them, and LoadScans reads each PLY file and applies its pose.
 * Rotations are kept as rotation vectors throughout, so what Scans writes is what LoadScans turns
 * back into a RigidTransform.
 */
#include <cstddef>

#include "Kor/Core/JsonChecks.h"
#include "Kor/Core/RigidTransform.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/Operations/HeatMap.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "Kor/Sorn/Workspace/Workspace.h"

namespace Kor::Sorn {

namespace {

// The default of both pose fields. to_json leaves out a field equal to it, and from_json gives it
// back for a missing key.
const std::array<double, 3> zero{0, 0, 0};

// A NaN makes arrays differ, also from the default.
bool Equal(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// Fewer than three elements make at() throw; elements after the third are ignored.
std::array<double, 3> ReadTriple(const json& value) {
    std::array<double, 3> triple{};
    for (std::size_t i = 0; i < 3; ++i) {
        triple[i] = JsonChecks::ReadDouble(value.at(i));
    }
    return triple;
}

cv::Vec3d ToVec(const std::array<double, 3>& a) { return {a[0], a[1], a[2]}; }

} // namespace

bool operator==(const HeatMap::Scan& a, const HeatMap::Scan& b) {
    return a.filename == b.filename && Equal(a.rotation, b.rotation) && Equal(a.translation, b.translation);
}

bool operator!=(const HeatMap::Scan& a, const HeatMap::Scan& b) { return !(a == b); }

void to_json(json& value, const HeatMap::Scan& scan) {
    // Starts as null and becomes an object with the first key set, so a scan with only default
    // values is written as null. from_json reads that back as a default scan.
    value = json();
    if (!scan.filename.empty()) {
        value["filename"] = scan.filename;
    }
    if (!Equal(scan.rotation, zero)) {
        value["rotation"] = scan.rotation;
    }
    if (!Equal(scan.translation, zero)) {
        value["translation"] = scan.translation;
    }
}

void from_json(const json& value, HeatMap::Scan& scan) {
    // Filled apart from the target, so that an exception halfway leaves scan as it was and keys
    // that are missing reset their fields instead of keeping old values.
    HeatMap::Scan read;
    if (value.is_object()) {
        if (const auto found = value.find("filename"); found != value.end()) {
            read.filename = JsonChecks::ReadString(*found);
        }
        if (const auto found = value.find("rotation"); found != value.end()) {
            read.rotation = ReadTriple(*found);
        }
        if (const auto found = value.find("translation"); found != value.end()) {
            read.translation = ReadTriple(*found);
        }
    }
    scan = read;
}

Geometry::AnyMesh LoadScans(const std::vector<HeatMap::Scan>& scans) {
    return LoadScans(scans, ResultFolder("."));
}

Geometry::AnyMesh LoadScans(const std::vector<HeatMap::Scan>& scans, const ResultFolder& folder) {
    Geometry::AnyMesh merged;
    for (const auto& scan : scans) {
        Geometry::AnyMesh mesh;
        Geometry::Asset::ReadPLY(folder.OpenInput(scan.filename), scan.filename, mesh, true);
        // Only positions and faces are kept, so that scans with different attributes merge alike.
        mesh.normals.clear();
        mesh.colors.clear();
        mesh.uvs.clear();
        mesh.faceNormals.clear();
        mesh.faceUVs.clear();
        mesh.texture.clear();
        // Faces go before vertices, because removing a face can leave its corners unused.
        mesh.RemoveSmallFaces(0.0);
        mesh.RemoveUnusedVertices();
        mesh.Transform(RigidTransform(ToVec(scan.rotation), ToVec(scan.translation)));
        // Holds for the first scan and also after scans that came out empty; the mesh is then
        // moved instead of appended.
        if (merged.positions.empty()) {
            merged = std::move(mesh);
        } else {
            merged += mesh;
        }
    }
    return merged;
}

std::vector<HeatMap::Scan> HeatMap::Scans(const std::vector<std::int32_t>& groupIndexes, const Project& project,
                                          const Workspace& workspace) {
    std::vector<Scan> scans;
    for (const auto& group : project.ListScans(groupIndexes, false)) {
        const RigidTransform toWorld = project.GroupToWorld(group.index);
        // The same form that LoadScans hands to RigidTransform, so the rotation survives the round
        // trip through the three numbers.
        const cv::Vec3d rotation = RotationVector(toWorld.rotation);
        Scan scan;
        scan.filename = workspace.ScanFilename(project.index, group.scan);
        scan.rotation = {rotation[0], rotation[1], rotation[2]};
        scan.translation = {toWorld.translation[0], toWorld.translation[1], toWorld.translation[2]};
        scans.push_back(std::move(scan));
    }
    return scans;
}

} // namespace Kor::Sorn
