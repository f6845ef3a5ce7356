#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <limits>
#include <sstream>
#include <system_error>

#include <sys/stat.h>

#include <glog/logging.h>
#include <open3d/geometry/BoundingVolume.h>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Atlas/Atlas.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Geometry/PointCloud.h"
#include "Kor/Geometry/Remesh/FieldAligned.h"
#include "Kor/ImageProcessing/ImageProcessing.h"
#include "Kor/Sorn/Descriptors/Settings/Advanced.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace Kor::Sorn {

namespace {

using Method = Settings::Merge::Simplify::Method;
using RemeshRanges = Descriptors::Settings::Advanced::Remesh;

std::uint32_t Count(std::size_t count) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

Descriptors::Merge::Mesh Describe(std::int32_t step, const Geometry::Mesh& mesh) {
    Descriptors::Merge::Mesh description;
    description.name = MeshName(step);
    description.triangles = Count(mesh.triangles_.size());
    description.positions = Count(mesh.vertices_.size());
    description.normals = Count(mesh.vertex_normals_.size());
    description.uvs = Count(mesh.triangle_uvs_.size());
    description.size = Count(12 * (mesh.triangles_.size() + mesh.vertices_.size() + mesh.vertex_normals_.size()) +
                             8 * mesh.triangle_uvs_.size());
    return description;
}

Descriptors::Merge::Mesh Describe(std::int32_t step, const Geometry::AnyMesh& mesh) {
    Descriptors::Merge::Mesh description;
    description.name = MeshName(step);
    description.triangles = Count(mesh.triangles.size());
    description.quads = Count(mesh.quads.size());
    description.positions = Count(mesh.positions.size());
    description.normals = Count(mesh.normals.size());
    description.uvs = Count(mesh.faceUVs.size());
    description.size = Count(12 * (mesh.positions.size() + mesh.normals.size() + mesh.colors.size() +
                                   mesh.triangles.size() + mesh.faceNormals.size()) +
                             16 * mesh.quads.size() + 8 * (mesh.uvs.size() + mesh.faceUVs.size()));
    return description;
}

// Free space the Poisson surface of each quality may take on disk.
std::uint64_t RemeshReserve(Settings::Merge::Quality quality) {
    constexpr std::uint64_t mebibyte = 1024 * 1024;
    switch (quality) {
    case Settings::Merge::VeryLow:
        return 20 * mebibyte;
    case Settings::Merge::Low:
        return 33 * mebibyte;
    case Settings::Merge::Medium:
        return 50 * mebibyte;
    case Settings::Merge::High:
        return 66 * mebibyte;
    case Settings::Merge::VeryHigh:
        return 100 * mebibyte;
    }
    KOR_THROW("Unknown quality setting.");
}

Geometry::FieldAligned::Parameters FlowParameters(Method method, std::int32_t faceCount) {
    Geometry::FieldAligned::Parameters parameters;
    switch (method) {
    case Method::FlowTriangles:
        parameters.rosy = 6;
        parameters.posy = 3;
        break;
    case Method::FlowQuads:
        parameters.rosy = 2;
        parameters.posy = 4;
        parameters.pureQuad = true;
        break;
    case Method::FlowQuadDominant:
        parameters.rosy = 2;
        parameters.posy = 4;
        break;
    default:
        KOR_THROW("Not a field-aligned remesh type.");
    }
    parameters.scale = 0;
    parameters.faceCount = faceCount;
    parameters.vertexCount = 0;
    parameters.creaseAngleThreshold = -1;
    parameters.smoothIterations = 0;
    parameters.knnPoints = 10;
    parameters.extrinsicSmoothness = true;
    parameters.alignToBoundaries = false;
    parameters.deterministic = true;
    return parameters;
}

// The image goes to its place whole or not at all, so a Textured.ply never names a cut image.
void WriteImage(const FileSystem::FolderHandle& folder, const std::string& path, const cv::Mat& image) {
    std::vector<std::uint8_t> bytes;
    if (!cv::imencode(".png", image, bytes)) {
        KOR_THROW("Cannot write the texture image " + path + ".");
    }
    FileSystem::AtomicFile file(folder, EntryName(path));
    file.Write(bytes.data(), bytes.size());
    file.Commit();
}

// The points of the mesh file, with their normals and colours, read as a point cloud is read
// from a PLY file: by the library's own reader alone, whose failure is the step's.
Geometry::PointCloud ReadPoints(const FileSystem::FolderHandle& folder, const std::string& name) {
    Geometry::PointCloud cloud;
    Geometry::Asset::ReadPLY(folder, name, cloud.points_, cloud.normals_, cloud.colors_);
    return cloud;
}

// The folder that the atlas step is given for its work, made in the merge directory held and held
// itself: the step reaches it through its descriptor, so that no link swapped in at its name or
// above it leads the step elsewhere.
FileSystem::FolderHandle AtlasFolder(const FileSystem::FolderHandle& folder, const std::string& path) {
    const std::string name = EntryName(path);
    if (const int error = folder.MakeFolder(name); error != 0 && error != EEXIST) {
        FileSystem::ThrowStepError("create directory", path, std::error_code(error, std::generic_category()));
    }
    int error = 0;
    auto atlas = folder.Child(name, error, path);
    if (error != 0) {
        KOR_THROW(CannotUse(path, {error, path}));
    }
    return atlas;
}

// The photo at the workspace path, opened through the scan folders held from the workspace root,
// never through a link, for the atlas to read through its descriptor. A photo that cannot be
// opened, or a folder in its place, is left for the atlas to refuse as a file that holds no photo,
// as it refuses one that cannot be decoded.
Atlas::PhotoFile OpenPhoto(const ResultFolder& folder, const std::string& image) {
    Atlas::PhotoFile photo{"", image, {}};
    if (folder.OpenInput(image, photo.held) != 0) {
        return photo;
    }
    struct stat status {};
    if (fstat(photo.held.Get(), &status) != 0) {
        FileSystem::ThrowStepError("read from", image, std::error_code(errno, std::generic_category()));
    }
    if (S_ISREG(status.st_mode)) {
        photo.path = "/proc/self/fd/" + std::to_string(photo.held.Get());
    } else if (!S_ISDIR(status.st_mode)) {
        // A named pipe would hold the reading for good, and a device holds no photo.
        KOR_THROW("Cannot read from " + image + ": it is " + FileSystem::SpecialKind(status.st_mode) + ", not a file.");
    }
    return photo;
}

} // namespace

void Merge::Combine(const std::vector<Scan>& newScans, const TextProgress& progress) {
    if (newScans == scans && HasMesh(combined)) {
        lastStep = combined;
        SaveSettings();
        return;
    }
    ReachScans(newScans);
    DeleteSteps(combined);
    simplify = {};
    remesh = {};

    std::uint64_t required = 0;
    for (const auto& scan : newScans) {
        required += folder.InputSize(scan.filename);
    }
    CheckAvailableSpace(required, directory);
    const FileSystem::FolderHandle& held = folder.Made();
    SaveSettings();

    Geometry::Mesh mesh;
    const auto count = std::to_string(newScans.size());
    for (std::size_t i = 0; i < newScans.size(); ++i) {
        const auto& scan = newScans[i];
        progress("Combine scan " + std::to_string(i + 1) + " of " + count);
        Geometry::Mesh part = folder.ReadInputMesh(scan.filename);
        part.RemoveTexture();
        part.RemoveUnreferencedVerticesSafe();
        part.Transform(RigidTransform(cv::Vec3d(scan.rotation[0], scan.rotation[1], scan.rotation[2]),
                                      cv::Vec3d(scan.translation[0], scan.translation[1], scan.translation[2])),
                       1.0);
        if (mesh.IsEmpty()) {
            mesh = std::move(part);
        } else {
            mesh += part;
        }
    }
    progress("Combine scans complete.");

    mesh.Write(held, EntryName(MeshFilename(combined)), true, true, true, true);
    scans = newScans;
    meshes[combined] = Describe(combined, mesh);
    lastStep = combined;
    SaveSettings();
}

void Merge::Remesh(const Settings::Merge::Remesh& settings, const Progress& progress) {
    if (settings == remesh && HasMesh(remeshed)) {
        lastStep = remeshed;
        SaveSettings();
        return;
    }
    const auto quality = settings.quality.value_or(Settings::Merge::Medium);
    DeleteSteps(remeshed);
    simplify = {};
    if (!HasMesh(combined)) {
        KOR_THROW("Cannot remesh.  There is no input mesh.");
    }
    SaveSettings();
    if (settings.scale && !(*settings.scale > 0)) {
        KOR_THROW("Cannot remesh.  The scale must be greater than 0.");
    }
    // The surface reconstruction does not end for some huge scales; the scanner's setting stops
    // at its maximum.
    if (settings.scale && *settings.scale > RemeshRanges::Scale::max) {
        std::ostringstream text;
        text << "Cannot remesh.  The scale must be at most " << RemeshRanges::Scale::max << ".";
        KOR_THROW(text.str());
    }
    const FileSystem::FolderHandle& held = folder.Made();
    const Geometry::PointCloud cloud = ReadPoints(held, EntryName(MeshFilename(combined)));
    const Eigen::Vector3d extent = cloud.GetAxisAlignedBoundingBox().GetExtent();
    const double side = extent.maxCoeff();
    const float scale = settings.scale.value_or(1.1f);
    // Requested sizes stay within the ranges the scanner settings offer, so that no request can
    // ask Open3D for an octree beyond memory. A width beyond float stays infinite, which the
    // reconstruction refuses.
    const double width = static_cast<double>(WidthMultiplier(quality)) * side * static_cast<double>(scale);
    const float voxel =
        settings.voxelSize ? std::clamp(*settings.voxelSize, RemeshRanges::VoxelSize::min, RemeshRanges::VoxelSize::max)
                           : (std::fabs(width) <= FLT_MAX ? static_cast<float>(width) : INFINITY);
    const std::int32_t depth =
        settings.depth ? std::clamp(*settings.depth, RemeshRanges::Depth::min, RemeshRanges::Depth::max) : 1;
    voxelSize = voxel;
    remeshQuality = quality;
    CheckAvailableSpace(RemeshReserve(quality), directory);

    progress("Remeshing the combined scan.", -1, -1);
    // One thread keeps the surface the same from run to run.
    const auto mesh =
        Geometry::Mesh::CreateWithPoisson(cloud, depth, voxel, scale, settings.linearInterpolation.value_or(false), 1);
    mesh.Write(held, EntryName(MeshFilename(remeshed)), true, true, true, true);
    meshes[remeshed] = Describe(remeshed, mesh);
    progress("Remeshing complete.", -1, -1);
    remesh = settings;
    lastStep = remeshed;
    SaveSettings();
}

void Merge::Simplify(const Settings::Merge::Simplify& settings, const Progress& progress) {
    const std::int32_t inputStep = HasMesh(remeshed) ? remeshed : HasMesh(combined) ? combined : noStep;
    if (inputStep == noStep) {
        KOR_THROW("Cannot simplify the mesh.  There is no input mesh.");
    }
    const auto inputName = EntryName(MeshFilename(inputStep));
    const FileSystem::FolderHandle& held = folder.Made();
    Geometry::Mesh input;
    input.Read(held, inputName);
    const auto triangleCount = static_cast<std::int64_t>(input.triangles_.size());
    const auto method = settings.method.value_or(Method::QuadraticDecimation);
    const std::int64_t requested = settings.faceCount ? *settings.faceCount : triangleCount;
    const std::int64_t target =
        requested < 0 ? 0 : std::min({triangleCount, static_cast<std::int64_t>(maximumSimplifyCount), requested});
    const bool needsWork = method != Method::QuadraticDecimation || target < triangleCount;

    if (settings == simplify && HasMesh(simplified) == needsWork && simplifyInputStep == inputStep) {
        lastStep = needsWork ? simplified : inputStep;
        SaveSettings();
        return;
    }
    DeleteSteps(simplified);
    if (!needsWork) {
        // The input is within the limit already and stays the last step.
        simplifyInputStep = inputStep;
        lastStep = inputStep;
        simplify = settings;
        SaveSettings();
        return;
    }
    CheckAvailableSpace(folder.FileSize(inputName), directory);
    SaveSettings();

    if (method == Method::QuadraticDecimation) {
        progress("Simplifying the mesh", -1, -1);
        const double v = voxelSize > 0 ? voxelSize : 0.5;
        const auto result = target > 0 && triangleCount > target
                                ? input.SimplifyQuadricDecimation(static_cast<int>(target), 2.0 * v, 1.0)
                                : input;
        result.Write(held, EntryName(MeshFilename(simplified)), true, true, true, true);
        meshes[simplified] = Describe(simplified, result);
        progress("Simplifying complete.", -1, -1);
    } else {
        const auto faceCount = std::min<std::int64_t>(requested, std::numeric_limits<std::int32_t>::max());
        const auto parameters = FlowParameters(method, static_cast<std::int32_t>(faceCount));
        const auto result = Geometry::FieldAligned::Remesh(
            input, parameters,
            [&progress](const std::string& step, int index, int count) { progress(step, index, count); });
        Geometry::Asset::WritePLY(held, EntryName(MeshFilename(simplified)), result);
        meshes[simplified] = Describe(simplified, result);
    }
    simplifyInputStep = inputStep;
    lastStep = simplified;
    simplify = settings;
    SaveSettings();
}

void Merge::Texturize(const TextProgress& progress) {
    if (!HasMesh(textured)) {
        DeleteSteps(textured);
        std::int32_t inputStep = noStep;
        for (const auto step : {simplified, remeshed, combined}) {
            if (HasMesh(step)) {
                inputStep = step;
                break;
            }
        }
        if (inputStep == noStep) {
            KOR_THROW("Cannot texturize the mesh.  There is no input mesh.");
        }
        SaveSettings();
        const FileSystem::FolderHandle& held = folder.Made();
        Geometry::AnyMesh mesh;
        ReadMesh(inputStep, mesh);
        CheckAvailableSpace(Geometry::Asset::PlySize(mesh.positions.size(), mesh.triangles.size(), mesh.quads.size(),
                                                     true, true, false, true, true),
                            directory);
        std::vector<Camera> cameras;
        std::vector<std::string> images;
        for (const auto& scan : scans) {
            for (const auto& texture : scan.textures) {
                cameras.push_back(texture.camera);
                images.push_back(texture.filename);
            }
        }
        mesh.Triangulate();
        // The photos are named by their workspace paths, and so is the atlas folder in what the step
        // throws.
        const std::string atlasPath = folder.PathOf("Atlas");
        const FileSystem::FolderHandle atlas = AtlasFolder(held, atlasPath);
        const std::string atlasHeld = "/proc/self/fd/" + std::to_string(atlas.Descriptor());
        cv::Mat image;
        ShowingPaths(
            [&] {
                image = Atlas::Create(mesh, atlasHeld, cameras, images, maximumAtlasSize, 4, progress,
                                      [this](const std::string& file) { return OpenPhoto(folder, file); });
            },
            atlasHeld, atlasPath);
        ImageProcessing::WhiteBalance(image, image, 0.005, 0.995, 0, cv::Mat());
        progress("Texturizing complete");
        // The image first: a mesh on disk always finds its whole texture.
        WriteImage(held, TextureFilename(), image);
        mesh.texture = TextureFilename();
        Geometry::Asset::WritePLY(held, EntryName(MeshFilename(textured)), mesh);
        meshes[textured] = Describe(textured, mesh);
    }
    lastStep = textured;
    SaveSettings();
}

} // namespace Kor::Sorn
