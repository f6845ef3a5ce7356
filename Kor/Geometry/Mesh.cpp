/*
 * Implements how a mesh is copied, moved, transformed and textured, together with the conversion
 * between OpenCV and Open3D images. The base class holds the geometry while uvs and texture sit
 * beside it, so assigning a plain Open3D mesh clears both: they would describe the replaced
 * vertices. ComputeVertexUVs fills uvs from a camera, AddTexture stores a picture through
 * CreateImage, and RemoveTexture drops coordinates, images and path together. Both conversions go
 * through CvMat, which views an image's bytes without copying them.
 */
#include "Kor/Geometry/Mesh.h"

#include <filesystem>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/Open3DHelpers.h"
#include "Kor/Geometry/TimedLog.h"

namespace Kor::Geometry {

namespace {

using Open3DHelpers::Take;

// Takes over the arrays of the source's base and leaves them empty there.
void MoveBase(open3d::geometry::TriangleMesh& target, open3d::geometry::TriangleMesh& source) {
    Take(target.vertices_, source.vertices_);
    Take(target.vertex_normals_, source.vertex_normals_);
    Take(target.vertex_colors_, source.vertex_colors_);
    Take(target.triangles_, source.triangles_);
    Take(target.triangle_normals_, source.triangle_normals_);
    Take(target.adjacency_list_, source.adjacency_list_);
    Take(target.triangle_uvs_, source.triangle_uvs_);
    Take(target.materials_, source.materials_);
    Take(target.textures_, source.textures_);
}

// A header over the image's own bytes: writing through it writes the image.
cv::Mat CvMat(const open3d::geometry::Image& image) {
    // The Mat type below is fixed at 8 bits per channel, and its step is width * channels, so rows
    // must lie back to back. The image must outlive the header.
    KOR_ASSERT(image.bytes_per_channel_ == 1);
    const int channels = image.num_of_channels_;
    if (channels != 1 && channels != 3 && channels != 4) {
        KOR_THROW("Cannot create OpenCV Mat wrapper.  The image must have 1, 3 or 4 channels.");
    }
    return cv::Mat(image.height_, image.width_, CV_8UC(channels), const_cast<std::uint8_t*>(image.data_.data()),
                   static_cast<std::size_t>(image.width_) * channels);
}

} // namespace

Mesh::Mesh(open3d::geometry::TriangleMesh&& mesh) noexcept { MoveBase(*this, mesh); }

Mesh::Mesh(const open3d::geometry::TriangleMesh& mesh) : TriangleMesh(mesh) {}

Mesh::Mesh(Mesh&& mesh) noexcept : uvs(std::move(mesh.uvs)), texture(std::move(mesh.texture)) {
    MoveBase(*this, mesh);
    // A moved-from string may still hold text, so the explicit clearing is what leaves the source
    // surely empty.
    mesh.uvs.clear();
    mesh.texture.clear();
}

Mesh::Mesh(const Mesh& mesh) = default;

Mesh& Mesh::operator=(open3d::geometry::TriangleMesh&& mesh) noexcept {
    MoveBase(*this, mesh);
    uvs.clear();
    texture.clear();
    return *this;
}

Mesh& Mesh::operator=(const open3d::geometry::TriangleMesh& mesh) {
    TriangleMesh::operator=(mesh);
    uvs.clear();
    texture.clear();
    return *this;
}

Mesh& Mesh::operator=(Mesh&& mesh) noexcept {
    if (this != &mesh) {
        MoveBase(*this, mesh);
        Take(uvs, mesh.uvs);
        Take(texture, mesh.texture);
    }
    return *this;
}

Mesh& Mesh::operator=(const Mesh& mesh) = default;

Mesh::~Mesh() = default;

void Mesh::Transform(const RigidTransform& transform, double scale) {
    const Eigen::Matrix3d R = Open3DHelpers::Rotation(transform);
    const Eigen::Vector3d t = Open3DHelpers::Translation(transform);
    for (auto& n : vertex_normals_) {
        n = R * n;
    }
    for (auto& n : triangle_normals_) {
        n = R * n;
    }
    for (auto& v : vertices_) {
        // The translation is scaled too: with R the identity, t = (2, 0, 0) and scale 10, the
        // vertex (1, 0, 0) goes to (30, 0, 0), not (12, 0, 0).
        v = scale * (R * v + t);
    }
}

bool Mesh::HasTextureFile() const {
    if (texture.empty()) {
        return false;
    }
    std::error_code error;
    const auto status = std::filesystem::status(texture, error);
    // A missing file can also set the error code, but that is an ordinary no. Other failures, such
    // as a folder that may not be searched, throw, because they leave the question open.
    if (error && status.type() != std::filesystem::file_type::not_found) {
        throw std::filesystem::filesystem_error("Cannot query the texture file.", texture, error);
    }
    return status.type() != std::filesystem::file_type::none && status.type() != std::filesystem::file_type::not_found;
}

void Mesh::AddTexture(const cv::Mat& image) { textures_.push_back(CreateImage(image, true)); }

void Mesh::RemoveEmptyTextures() {
    std::vector<open3d::geometry::Image> kept;
    for (auto& image : textures_) {
        if (!image.IsEmpty()) {
            kept.push_back(std::move(image));
        }
    }
    textures_ = std::move(kept);
}

void Mesh::RemoveTexture() {
    uvs.clear();
    triangle_uvs_.clear();
    texture.clear();
    textures_.clear();
}

// Every vertex gets a coordinate, even one hidden by other faces or falling outside the picture:
// nothing is tested for visibility or clamped to 0..1.
void Mesh::ComputeVertexUVs(const Camera& camera) {
    if (!camera.IsValid()) {
        KOR_THROW("Cannot compute vertex texture coordinates from the camera.  The camera is not valid.");
    }
    TimedLog log;
    double k[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // k1 k2 p1 p2 k3 k4 k5 k6; further terms are ignored
    // A shorter list leaves the remaining terms zero; with four coefficients the denominator of
    // the radial factor is therefore 1.
    for (std::size_t i = 0; i < 8 && i < camera.distortion.size(); ++i) {
        k[i] = camera.distortion[i];
    }
    const RigidTransform worldToCamera = camera.WorldToCamera();
    const double w = camera.resolution.width;
    const double h = camera.resolution.height;
    const double fx = camera.focalLength[0], fy = camera.focalLength[1];
    const double cx = camera.principalPoint[0], cy = camera.principalPoint[1];
    uvs.assign(vertices_.size(), cv::Vec2f(0, 0));
    for (std::size_t i = 0; i < vertices_.size(); ++i) {
        const cv::Vec3d p = worldToCamera.rotation * cv::Vec3d(vertices_[i].x(), vertices_[i].y(), vertices_[i].z()) +
                            worldToCamera.translation;
        // The negated test also catches a NaN depth, which p[2] <= 0 would let through.
        if (!(p[2] > 0)) {
            // Behind or in the camera's plane: no image point, and a finite value outside the
            // picture rather than an infinity or NaN that would poison every later step.
            uvs[i] = cv::Vec2f(-1, -1);
            continue;
        }
        const double x = p[0] / p[2];
        const double y = p[1] / p[2];
        const double r2 = x * x + y * y, r4 = r2 * r2, r6 = r4 * r2;
        // The tangential terms sit at k[2] and k[3], so the third radial coefficient is k[4], not
        // k[2].
        const double radial = (1 + k[0] * r2 + k[1] * r4 + k[4] * r6) / (1 + k[5] * r2 + k[6] * r4 + k[7] * r6);
        const double xd = x * radial + 2 * k[2] * x * y + k[3] * (r2 + 2 * x * x);
        const double yd = y * radial + k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y;
        // Pixel rows count downward and v grows upward, hence 1 - row / h. With fy = 1000, cy =
        // 400 and h = 800, yd = 0.2 gives row 600 and v = 0.25.
        uvs[i] = cv::Vec2f(static_cast<float>((fx * xd + cx) / w), static_cast<float>(1 - (fy * yd + cy) / h));
    }
    log << "Create vertex UVs ";
    log.Write();
}

cv::Mat Mesh::CreateCvMat(const open3d::geometry::Image& image, bool flip) {
    cv::Mat result;
    if (image.width_ <= 0 || image.height_ <= 0) {
        // OpenCV's conversions refuse empty input; an empty image converts to an empty matrix.
        return cv::Mat(0, 0, CV_8UC(CvMat(image).channels()));
    }
    switch (image.num_of_channels_) {
    case 3:
        cv::cvtColor(CvMat(image), result, cv::COLOR_RGB2BGR);
        break;
    case 4:
        cv::cvtColor(CvMat(image), result, cv::COLOR_RGBA2BGRA);
        break;
    case 1:
        // CvMat only borrows the image's bytes, so without the clone the in-place flip below would
        // turn the caller's image, and the result would dangle once that image is gone.
        result = CvMat(image).clone();
        break;
    default:
        KOR_THROW("Cannot create OpenCV Mat.  The image must have 1, 3 or 4 channels.");
    }
    if (flip) {
        cv::flip(result, result, 0);
    }
    return result;
}

open3d::geometry::Image Mesh::CreateImage(const cv::Mat& image, bool flip) {
    // The flipped rows go to a matrix of their own: the caller's image is never written.
    cv::Mat source;
    if (flip) {
        cv::flip(image, source, 0);
    } else {
        source = image;
    }
    if (source.depth() != CV_8U) {
        KOR_THROW("Cannot create Open3D image.  The image must be 8-bit with 1, 3 or 4 channels.");
    }
    const int channels = source.channels();
    if (channels != 1 && channels != 3 && channels != 4) {
        KOR_THROW("Cannot create Open3D image.  The image must have 1, 3 or 4 channels.");
    }
    open3d::geometry::Image result;
    result.Prepare(source.cols, source.rows, channels, 1);
    // Stops before the conversions, which refuse an empty matrix; the result is an image without
    // pixels.
    if (source.empty()) {
        return result;
    }
    // target already has the size and type the conversions ask for, so OpenCV keeps its buffer and
    // writes straight into result. With any mismatch it would allocate another buffer and result
    // would stay unfilled.
    cv::Mat target = CvMat(result);
    if (channels == 3) {
        cv::cvtColor(source, target, cv::COLOR_BGR2RGB);
    } else if (channels == 4) {
        cv::cvtColor(source, target, cv::COLOR_BGRA2RGBA);
    } else {
        source.copyTo(target);
    }
    return result;
}

} // namespace Kor::Geometry
