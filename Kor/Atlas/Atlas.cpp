/*
 * Bakes the photos of several cameras into one texture atlas for a mesh and gives that mesh its
 * texture coordinates. Create checks the input, derives a Canonical layout from the bounding box,
 * swaps the mesh's normals for smoothed ones and loads mesh and layout into a RenderEngine.
 * CreateUVs and CreateAtlasImage then work on that same engine, so it has to be filled before
 * either runs. Each photo is rendered into atlas space and blended into a PyramidEngine, whose
 * reconstruction is dilated, read back and flipped. The mesh's own normals return when the work
 * ends or throws.
 */
#include "Kor/Atlas/Atlas.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <utility>

#include <glog/logging.h>
#include <opencv2/core.hpp>

#include "Kor/Atlas/Canonical.h"
#include "Kor/Atlas/CreateUVs.h"
#include "Kor/Atlas/DilateEngine.h"
#include "Kor/Atlas/PhotoQueue.h"
#include "Kor/Atlas/PyramidEngine.h"
#include "Kor/Atlas/RenderEngine.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/ScopeTimer.h"
#include "Kor/Core/UsableCpus.h"
#include "Kor/GL/GL.h"
#include "Kor/Geometry/TimedLog.h"

namespace Kor::Atlas {

namespace {

using Vector3 = Kor::Geometry::AnyMesh::Vector3;

// create_directories returns false for a folder that is already there, so success is judged by
// whether a directory exists afterwards.
void CreateFolder(const std::string& folder) {
    std::filesystem::create_directories(folder);
    if (!std::filesystem::is_directory(folder)) {
        KOR_THROW("Cannot create directory " + folder);
    }
}

void Validate(const Kor::Geometry::AnyMesh& mesh, const std::vector<Kor::Camera>& cameras,
              const std::vector<std::string>& imageFiles, int frequencyBands) {
    if (mesh.triangles.empty()) {
        KOR_THROW("Cannot create texture atlas.  The mesh does not have any triangles.");
    }
    if (cameras.empty()) {
        KOR_THROW("Cannot create texture atlas.  At least one camera is required.");
    }
    // Cameras and files are paired by position alone, so a difference in count would leave a
    // camera without its photo.
    if (cameras.size() != imageFiles.size()) {
        KOR_THROW("Cannot create texture atlas.  The number of cameras and texture images do not match.");
    }
    if (frequencyBands < 1) {
        KOR_THROW("Cannot create texture atlas.  At least one frequency band must be used for blending the camera "
                  "textures.");
    }
    for (const Kor::Camera& camera : cameras) {
        if (!camera.IsValid()) {
            KOR_THROW("Cannot create texture atlas.  All cameras must be valid.");
        }
    }
    // Meshes come from files: an index past the vertices would be read on the CPU and the GPU.
    const std::size_t vertexCount = mesh.positions.size();
    // An index equal to the count is already outside: with 4 vertices, 3 passes and 4 does not.
    const auto outside = [vertexCount](std::uint32_t index) { return index >= vertexCount; };
    const bool badTriangle = std::any_of(mesh.triangles.begin(), mesh.triangles.end(), [&](const auto& face) {
        return std::any_of(face.begin(), face.end(), outside);
    });
    // Only the triangles go to SetMesh, but the normals and the texture coordinates are computed
    // from the whole mesh, so its quads have to be sound too.
    const bool badQuad = std::any_of(mesh.quads.begin(), mesh.quads.end(), [&](const auto& face) {
        return std::any_of(face.begin(), face.end(), outside);
    });
    if (badTriangle || badQuad) {
        KOR_THROW("Cannot create texture atlas.  A face refers to a vertex that does not exist.");
    }
}

// The corners count up in binary with x as the highest bit and z as the lowest: corner 5 (101) is
// high x, low y, high z.
std::vector<std::array<float, 3>> BoundingBoxCorners(const std::pair<Vector3, Vector3>& bounds) {
    const auto& [low, high] = bounds;
    return {{low[0], low[1], low[2]},  {low[0], low[1], high[2]},  {low[0], high[1], low[2]},
            {low[0], high[1], high[2]}, {high[0], low[1], low[2]}, {high[0], low[1], high[2]},
            {high[0], high[1], low[2]}, {high[0], high[1], high[2]}};
}

// Keeps the mesh's own normals aside while the atlas works with smoothed ones and puts them
// back however the work ends.
class NormalsKeeper {
public:
    // A moved-from vector is valid but not guaranteed to be empty, hence the explicit clear before
    // new normals are computed into the mesh.
    explicit NormalsKeeper(Kor::Geometry::AnyMesh& mesh) : _mesh(mesh), _kept(std::move(mesh.normals)) {
        mesh.normals.clear();
    }
    ~NormalsKeeper() { _mesh.normals = std::move(_kept); }
    NormalsKeeper(const NormalsKeeper&) = delete;
    NormalsKeeper& operator=(const NormalsKeeper&) = delete;

private:
    Kor::Geometry::AnyMesh& _mesh;
    std::vector<Vector3> _kept;
};

// Photos decoded at once beside the GPU work: enough to keep the GPU fed, few enough that only
// a handful are held.
std::size_t PhotosAhead() {
    // One usable core gives 1 photo ahead, 16 cores still give 4.
    return std::clamp<std::size_t>(UsableCpuCount(), 1, 4);
}

// The photos' decoding and the renderer's binning free many blocks of a few megabytes, which the
// allocator keeps for reuse; the stages after the blending allocate few such blocks, so the kept
// blocks would only add to the peak memory.
void ReturnFreedMemory() {
    malloc_trim(0);
}

} // namespace

void SmoothNormals(Kor::Geometry::AnyMesh& mesh, int passes) {
    Kor::Geometry::TimedLog log;
    log << "Smooth normals";
    // Everything is sized by the normals, not the positions: vertices without a normal are
    // skipped, and a mesh without normals stays as it is.
    const std::size_t n = mesh.normals.size();
    std::vector<std::vector<std::uint32_t>> rings(n);
    const auto add = [&rings, n](std::uint32_t to, std::uint32_t vertex) {
        if (to >= n) {
            return;
        }
        auto& ring = rings[to];
        // An edge shared by two triangles offers the same neighbour twice; counting it once keeps
        // the average independent of how many faces meet there.
        if (std::find(ring.begin(), ring.end(), vertex) == ring.end()) {
            ring.push_back(vertex);
        }
    };
    for (const auto& [t0, t1, t2] : mesh.triangles) {
        KOR_ASSERT(t0 != t1 && t0 != t2);
        add(t0, t1);
        add(t0, t2);
        add(t1, t0);
        add(t1, t2);
        add(t2, t0);
        add(t2, t1);
    }
    // Each pass reads the old normals and writes into a second array, so the result does not
    // depend on the order of the vertices. A pass carries a normal's influence one edge further.
    std::vector<Vector3> next(n);
    for (int pass = 0; pass < passes; ++pass) {
        for (std::size_t j = 0; j < n; ++j) {
            Vector3 s = mesh.normals[j];
            for (const auto other : rings[j]) {
                // add checks only the vertex that receives a neighbour, so the neighbour's own
                // index is checked here before it is read.
                if (other < n) {
                    for (int k = 0; k < 3; ++k) {
                        s[k] += mesh.normals[other][k];
                    }
                }
            }
            const double length = std::sqrt(static_cast<double>(s[0]) * s[0] + static_cast<double>(s[1]) * s[1] +
                                            static_cast<double>(s[2]) * s[2]);
            // Normals that cancel, such as (0, 0, 1) and (0, 0, -1), have no direction to scale.
            // The zero written instead can become a unit normal again in a later pass through its
            // neighbours. Otherwise (0, 0, 1) and (1, 0, 0) give about (0.707, 0, 0.707).
            if (length == 0) {
                next[j] = {0.0f, 0.0f, 0.0f};
            } else {
                const double inverse = 1 / length;
                next[j] = {static_cast<float>(s[0] * inverse), static_cast<float>(s[1] * inverse),
                           static_cast<float>(s[2] * inverse)};
            }
        }
        std::swap(mesh.normals, next);
    }
    log.Write();
}

cv::Mat CreateAtlasImage(RenderEngine& engine, const std::vector<Kor::Camera>& cameras,
                         const std::vector<std::string>& imageFiles, const std::string& outputFolder,
                         int frequencyBands, const std::function<void(const std::string&)>& progress) {
    return CreateAtlasImage(engine, cameras, imageFiles, outputFolder, frequencyBands, progress, PhotoByPath);
}

cv::Mat CreateAtlasImage(RenderEngine& engine, const std::vector<Kor::Camera>& cameras,
                         const std::vector<std::string>& imageFiles, const std::string& outputFolder,
                         int frequencyBands, const std::function<void(const std::string&)>& progress,
                         const PhotoOpener& open) {
    // Validate runs only in Create, so a direct caller has to bring at least one frequency band
    // and one image file per camera.
    CreateFolder(outputFolder);
    const std::string suffix = " of " + std::to_string(cameras.size());
    GLint maximumTextureSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maximumTextureSize);
    PyramidEngine pyramid(static_cast<std::size_t>(frequencyBands));
    {
        // The queue lives in its own block so that it is gone, with the photos it holds, before
        // ReturnFreedMemory asks the allocator to give memory back.
        PhotoQueue photos(imageFiles, maximumTextureSize, PhotosAhead(), open);
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            progress("Adding texture " + std::to_string(i + 1) + suffix);
            // The blending hands another texture back into the engine's record, which the next
            // photo is rendered into.
            pyramid.Blend(engine.Atlas(photos.Next(), cameras[i]));
        }
    }
    ReturnFreedMemory();
    // Held by reference: the dilation below changes the very texture that is read back after it.
    Kor::GL::Texture& reconstructed = pyramid.Reconstruct(progress);
    progress("Finalizing texture");
    cv::Mat result;
    {
        DilateEngine dilate;
        // This has to come before the read-back, or the filled texels would be missing from the
        // returned image.
        dilate.Run(reconstructed, 5);
        reconstructed.Read(result, GL_RGBA, GL_UNSIGNED_BYTE);
    }
    // GL counts rows from the bottom and cv::Mat from the top; flip code 0 mirrors vertically, so
    // the last row becomes the first.
    cv::flip(result, result, 0);
    return result;
}

cv::Mat Create(Kor::Geometry::AnyMesh& mesh, const std::string& outputFolder, const std::vector<Kor::Camera>& cameras,
               const std::vector<std::string>& imageFiles, int maximumAtlasSize, int frequencyBands,
               const std::function<void(const std::string&)>& progress) {
    return Create(mesh, outputFolder, cameras, imageFiles, maximumAtlasSize, frequencyBands, progress, PhotoByPath);
}

cv::Mat Create(Kor::Geometry::AnyMesh& mesh, const std::string& outputFolder, const std::vector<Kor::Camera>& cameras,
               const std::vector<std::string>& imageFiles, int maximumAtlasSize, int frequencyBands,
               const std::function<void(const std::string&)>& progress, const PhotoOpener& open) {
    Validate(mesh, cameras, imageFiles, frequencyBands);
    const auto start = std::chrono::steady_clock::now();
    // CreateAtlasImage creates the folder again for its direct callers; doing it here as well
    // makes an unusable path fail before the costly mesh work.
    CreateFolder(outputFolder);
    progress("Preparing mesh");
    const auto bounds = mesh.AxisAlignedBoundingBox();
    const auto corners = BoundingBoxCorners(bounds);
    // Asks for 8 texels per world unit and a margin of 8 texels around each view. The constructor
    // may lower the scale, and it throws for a bad maximum size while the normals are still
    // untouched.
    const Canonical layout(bounds, 8.0, maximumAtlasSize, 8);

    cv::Mat result;
    {
        // Declared before the engine and therefore destroyed after it: the smoothed normals stay
        // in the mesh for as long as the engine exists.
        NormalsKeeper keeper(mesh);
        // The keeper has emptied the normals and SmoothNormals takes its size from them, so they
        // must be computed first.
        mesh.ComputeVertexNormals();
        SmoothNormals(mesh, 10);
        RenderEngine engine;
        engine.SetMesh(mesh.positions, mesh.normals, mesh.triangles);
        engine.boundingBoxCorners = corners;
        engine.SetCanonical(layout);
        CreateUVs(mesh, engine, progress);
        result = CreateAtlasImage(engine, cameras, imageFiles, outputFolder, frequencyBands, progress, open);
    }
    LOG(INFO) << "Create texture atlas " << "[" << ElapsedMilliseconds(start) << " ms]";
    return result;
}

} // namespace Kor::Atlas
