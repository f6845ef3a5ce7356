/*
 * Downloads the buffers of a scan or merge task and assembles them into one mesh. DownloadMesh
 * sends the request, reads the descriptor listing the buffer layouts, and hands each payload with
 * its layout to the reader its caller chose. The readers check the layout against the bytes before
 * copying: vertex attributes and texture coordinates are appended, triangles replaced. Scan
 * buffers may interleave several vertex attributes, while merge buffers can also carry texture
 * coordinates and textures. Only after the last buffer are the counts and triangle indexes
 * compared, so a mesh whose parts disagree is never returned.
 */
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Client/Client.h"
#include "Kor/Sorn/Descriptors/ScanData.h"
#include "Kor/Sorn/Descriptors/ScanDataLayout.h"
#include "Kor/Sorn/Settings/ScanData.h"

namespace Kor::Sorn {

namespace {

using Layout = Descriptors::ScanData::Buffer;
using Component = Layout::Component;

constexpr int scanDataMilliseconds = 5000;

// Appends one 3-float group per record of `stride` floats, starting `offset` floats into it.
void Copy(std::vector<Eigen::Vector3d>& destination, const std::string& payload, std::int32_t signedStride,
          std::int32_t signedOffset) {
    // A stride of 0 would divide by zero and a negative offset would wrap past the bound below.
    if (signedStride <= 0 || signedOffset < 0) {
        // Both values come from the server's descriptor, so they are tested while still signed,
        // before the conversion to unsigned.
        KOR_THROW("Assertion failed: stride > 0 && offset >= 0");
    }
    const auto stride = static_cast<std::uint64_t>(signedStride);
    const auto offset = static_cast<std::uint64_t>(signedOffset);
    const std::uint64_t srcSize = payload.size() / sizeof(float);
    const std::uint64_t dstSize = srcSize / stride;
    // Both divisions round down, so multiplying back finds leftover bytes: 50 bytes at stride 3
    // give 12 floats and 4 records, or 48 bytes, and are refused. The next check keeps the last
    // record's three floats inside the payload: with 2 records of 6 floats, offset 3 ends at float
    // 11 of 12 and passes, while offset 4 reaches 12 and is refused.
    KOR_ASSERT(dstSize * stride * sizeof(float) == payload.size());
    // Also refuses an empty payload, whose unsigned (dstSize - 1) wraps.
    KOR_ASSERT((dstSize - 1) * stride + offset + 2 < srcSize);
    destination.reserve(destination.size() + dstSize);
    for (std::uint64_t i = 0; i < dstSize; ++i) {
        float values[3];
        // Copying bytewise avoids reading floats through a pointer that may not be aligned for
        // them. The values are then widened to double.
        std::memcpy(values, payload.data() + (i * stride + offset) * sizeof(float), sizeof(values));
        destination.emplace_back(values[0], values[1], values[2]);
    }
}

// Positions take the default branch. Callers test IsVertexAttribute first, so no other type ends
// up in the vertex list by accident.
std::vector<Eigen::Vector3d>& VertexList(Geometry::Mesh& mesh, Component::Type type) {
    switch (type) {
    case Component::Normal:
        return mesh.vertex_normals_;
    case Component::Color:
        return mesh.vertex_colors_;
    default:
        return mesh.vertices_;
    }
}

bool IsVertexAttribute(Component::Type type) {
    return type == Component::Position || type == Component::Normal || type == Component::Color;
}

// Handles a buffer holding a single attribute, packed as three floats per record. The caller must
// have made sure that the layout has a component, since the first is read unchecked.
void CopyPlainVertexAttribute(Geometry::Mesh& mesh, const Layout& descriptor, const std::string& payload) {
    const Component& component = descriptor.components.front();
    KOR_ASSERT(descriptor.stride == 3);
    KOR_ASSERT(component.size == 3);
    KOR_ASSERT(component.offset == 0);
    Copy(VertexList(mesh, component.type), payload, 3, 0);
}

// The layout counts single indexes, hence stride 1, and three in a row make a triangle. Unlike the
// vertex attributes these are not appended, so a later triangle buffer replaces an earlier one.
void ReplaceTriangles(Geometry::Mesh& mesh, const Layout& descriptor, const std::string& payload) {
    const Component& component = descriptor.components.front();
    KOR_ASSERT(descriptor.stride == 1);
    KOR_ASSERT(component.size == 1);
    KOR_ASSERT(component.offset == 0);
    // The division rounds down, so the product shows a cut-off triangle: 28 bytes give 2
    // triangles, or 24 bytes, and throw.
    const std::uint64_t triangleCount = payload.size() / (3 * sizeof(std::int32_t));
    if (payload.size() != triangleCount * 3 * sizeof(std::int32_t)) {
        KOR_THROW("Assertion failed: buffer.payload.size() == triangleCount * 3 * sizeof(int32_t)");
    }
    mesh.triangles_.resize(triangleCount);
    static_assert(sizeof(Eigen::Vector3i) == 3 * sizeof(std::int32_t), "Triangles are copied bytewise.");
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (triangleCount != 0) {
        std::memcpy(static_cast<void*>(mesh.triangles_.data()), payload.data(), payload.size());
    }
}

// Appends two floats per triangle corner, not per vertex; CheckAgreement later expects three pairs
// for each triangle.
void AppendUVs(Geometry::Mesh& mesh, const Layout& descriptor, const std::string& payload) {
    const Component& component = descriptor.components.front();
    KOR_ASSERT(descriptor.stride == 2);
    KOR_ASSERT(component.size == 2);
    KOR_ASSERT(component.offset == 0);
    const std::uint64_t stride = 2;
    const std::uint64_t offset = 0;
    const std::uint64_t srcSize = payload.size() / sizeof(float);
    const std::uint64_t dstSize = srcSize / stride;
    KOR_ASSERT(dstSize * stride * sizeof(float) == payload.size());
    // An empty payload fails here too: with no records the unsigned left side wraps to the largest
    // 64-bit value, which is not below 0.
    KOR_ASSERT((dstSize - 1) * stride + offset + 1 < srcSize);
    mesh.triangle_uvs_.reserve(mesh.triangle_uvs_.size() + dstSize);
    for (std::uint64_t i = 0; i < dstSize; ++i) {
        float uv[2];
        std::memcpy(uv, payload.data() + i * stride * sizeof(float), sizeof(uv));
        mesh.triangle_uvs_.emplace_back(uv[0], uv[1]);
    }
}

void AddTexture(Geometry::Mesh& mesh, const std::string& payload) {
    const cv::Mat encoded(1, static_cast<int>(payload.size()), CV_8UC1, const_cast<char*>(payload.data()));
    // The unchanged mode keeps the alpha channel that the four-channel check below demands. Empty
    // bytes skip the decoder, which would raise its own error; the empty matrix has a one-channel
    // type and is refused below, as is an image that cannot be decoded.
    const cv::Mat texture = payload.empty() ? cv::Mat() : cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
    KOR_ASSERT(texture.type() == CV_8UC4);
    mesh.AddTexture(texture);
}

// A single component is read as a packed buffer, several as interleaved vertex attributes. With
// stride 6, positions at offset 0 and normals at offset 3, the same payload is walked twice, once
// for each list.
void ApplyScanLayout(Geometry::Mesh& mesh, const Layout& layout, const std::string& payload) {
    const auto& components = layout.components;
    KOR_ASSERT(components.size() > 0);
    if (layout.components.size() == 1) {
        const Component::Type type = layout.components.front().type;
        if (IsVertexAttribute(type)) {
            CopyPlainVertexAttribute(mesh, layout, payload);
        } else if (type == Component::Triangle) {
            ReplaceTriangles(mesh, layout, payload);
        } else {
            KOR_THROW("Unhandled scan buffer type.");
        }
        return;
    }
    for (const Component& component : layout.components) {
        if (IsVertexAttribute(component.type)) {
            KOR_ASSERT(component.size == 3);
            Copy(VertexList(mesh, component.type), payload, layout.stride, component.offset);
        } else if (component.type == Component::Triangle) {
            KOR_THROW("Triangle indices cannot be interleaved.");
        } else {
            KOR_THROW("Unhandled scan buffer type.");
        }
    }
}

// The first component alone selects how the buffer is read. The vertex, triangle and texture
// coordinate readers then insist on a packed stride, so interleaved vertex data is refused here.
void ApplyMergeLayout(Geometry::Mesh& mesh, const Layout& layout, const std::string& payload) {
    const auto& components = layout.components;
    KOR_ASSERT(components.size() > 0);
    const Component::Type type = layout.components.front().type;
    if (IsVertexAttribute(type)) {
        CopyPlainVertexAttribute(mesh, layout, payload);
    } else if (type == Component::UV) {
        AppendUVs(mesh, layout, payload);
    } else if (type == Component::Triangle) {
        ReplaceTriangles(mesh, layout, payload);
    } else if (type == Component::Texture) {
        AddTexture(mesh, payload);
    } else {
        KOR_THROW("Unhandled scan buffer type.");
    }
}

// A count of 0 means that the attribute was not sent and passes. Otherwise it must match exactly:
// 99 normals for 100 vertices throw.
void CheckAttributeCount(const char* attribute, std::size_t count, std::size_t expected, const char* per) {
    if (count != 0 && count != expected) {
        KOR_THROW("The server sent " + std::to_string(count) + " " + attribute + " for " + std::to_string(expected) +
                  " " + per + ".");
    }
}

// The buffers arrive one by one and in any order, so whether they describe one mesh can only be
// told once all are in.
void CheckAgreement(const Geometry::Mesh& mesh) {
    CheckAttributeCount("normals", mesh.vertex_normals_.size(), mesh.vertices_.size(), "vertices");
    CheckAttributeCount("colours", mesh.vertex_colors_.size(), mesh.vertices_.size(), "vertices");
    CheckAttributeCount("texture coordinates", mesh.triangle_uvs_.size(), 3 * mesh.triangles_.size(),
                        "triangle corners");
    // The triangles lie in memory as one run of 32-bit indexes. Read as unsigned, an index of -1
    // becomes 4294967295.
    Descriptors::CheckTriangleIndices(reinterpret_cast<const std::uint32_t*>(mesh.triangles_.data()),
                                      3 * mesh.triangles_.size(), mesh.vertices_.size());
}

} // namespace

Geometry::Mesh Client::ScanData(int scanIndex) {
    Settings::ScanData request;
    request.index = scanIndex;
    request.buffers = {Settings::ScanData::All};
    // The statistics and the box asked for here appear in the printed descriptor only; the mesh is
    // built from the buffers alone.
    request.metadata = {Settings::ScanData::Mean, Settings::ScanData::StdDev,
                        Settings::ScanData::AxisAlignedBoundingBox};
    return DownloadMesh(SornTask::ScanData, nlohmann::json(request), "Scan descriptor:\n", &ApplyScanLayout);
}

Geometry::Mesh Client::MergeData(int mergeStep) {
    Settings::ScanData request;
    request.index = 0;
    // The range is tested before the cast. A step outside it is not an error: the request then
    // keeps its default merge step.
    if (mergeStep >= Settings::ScanData::Combined && mergeStep <= Settings::ScanData::Textured) {
        request.mergeStep = static_cast<Settings::ScanData::MergeStep>(mergeStep);
    }
    request.buffers = {Settings::ScanData::All};
    return DownloadMesh(SornTask::MergeData, nlohmann::json(request), "Merge descriptor:\n", &ApplyMergeLayout);
}

Geometry::Mesh Client::DownloadMesh(SornTask::Type type, const nlohmann::json& request, const char* title,
                                    MeshLayoutReader apply) {
    const auto task = SendCompleted(type, request, scanDataMilliseconds);
    const auto descriptor = task.Output<Descriptors::ScanData>();
    std::cout << title << nlohmann::json(descriptor).dump(2) << '\n' << std::flush;
    Geometry::Mesh mesh;
    // The position in the descriptor's list is the buffer's number in the task, which keeps each
    // payload with its own layout. If a reader throws, the half-built local mesh is discarded.
    for (std::size_t n = 0; n < descriptor.buffers.size(); ++n) {
        const auto buffer = GetBuffer(task, static_cast<int>(n), Scaled(scanDataMilliseconds));
        apply(mesh, descriptor.buffers[n], buffer.data);
    }
    CheckAgreement(mesh);
    return mesh;
}

} // namespace Kor::Sorn
