/*
 * Turns a mesh and its optional quality values into a list of buffer descriptions ready to be
 * sent. The mesh is first brought into a form that flat arrays can express, then the kinds that
 * are both requested and available are chosen, and finally each is described in a fixed order.
 * Nothing is copied: the descriptions point into the caller's mesh and quality vector, so both
 * must stay alive and unchanged while the result is in use.
 */
#include "Kor/Sorn/Server/MeshBuffers.h"

#include <algorithm>
#include <array>
#include <set>

#include <glog/logging.h>

#include "Kor/Sorn/Descriptors/ScanDataLayout.h"

namespace Kor::Sorn {

namespace {

using Request = Settings::ScanData;
using Layout = Descriptors::ScanData::Buffer;
using Component = Layout::Component;

// The kinds of buffer in the order they are sent, whatever the order of the request.
constexpr std::array<Component::Type, 7> sendingOrder{Component::Position, Component::Normal,  Component::Color,
                                                      Component::UV,       Component::Quality, Component::Texture,
                                                      Component::Triangle};

// The table is indexed by the numeric value of the type, so its entries must follow the
// enumerators' order, which differs from the sending order in its last two places. A value beyond
// the table throws std::out_of_range.
const Layout& LayoutOf(Component::Type type) {
    static const std::array<Layout, 7> layouts{Descriptors::SingleComponentLayout(Component::Position),
                                               Descriptors::SingleComponentLayout(Component::Normal),
                                               Descriptors::SingleComponentLayout(Component::Color),
                                               Descriptors::SingleComponentLayout(Component::UV),
                                               Descriptors::SingleComponentLayout(Component::Quality),
                                               Descriptors::SingleComponentLayout(Component::Triangle),
                                               Descriptors::SingleComponentLayout(Component::Texture)};
    return layouts.at(static_cast<std::size_t>(type));
}

// An entry of All counts as a request for whichever kind is being asked about.
bool Requested(const Request& request, Request::Buffer buffer) {
    return std::any_of(request.buffers.begin(), request.buffers.end(),
                       [buffer](Request::Buffer entry) { return entry == buffer || entry == Request::All; });
}

// The kinds of buffer that the request asks for and the mesh can fill.
std::set<Component::Type> ChosenBuffers(const Request& request, const Geometry::AnyMesh& mesh,
                                        const std::vector<float>& quality) {
    std::set<Component::Type> chosen;
    const bool vertices = !mesh.positions.empty();
    const auto choose = [&](Component::Type type, bool available) {
        if (available) {
            chosen.insert(type);
        }
    };
    // This pass only reports values it does not know; they are logged and otherwise ignored, and
    // the choice itself is made below.
    for (const auto buffer : request.buffers) {
        switch (buffer) {
        case Request::All:
        case Request::Position:
        case Request::Normal:
        case Request::Color:
        case Request::UV:
        case Request::Quality:
        case Request::Triangle:
        case Request::Texture:
            break;
        default:
            LOG(ERROR) << "Unknown scan buffer request: " << static_cast<int>(buffer);
        }
    }
    choose(Component::Position, vertices && Requested(request, Request::Position));
    choose(Component::Normal, mesh.HasNormals() && Requested(request, Request::Normal));
    choose(Component::Color, mesh.HasColors() && Requested(request, Request::Color));
    choose(Component::UV, mesh.HasUVs() && Requested(request, Request::UV));
    // Quality of the wrong length is left out rather than sent misaligned with the vertices. The
    // check for vertices matters too, since an empty mesh and empty quality would agree in size at
    // 0.
    choose(Component::Quality,
           vertices && quality.size() == mesh.positions.size() && Requested(request, Request::Quality));
    choose(Component::Triangle, mesh.FaceCount() > 0 && Requested(request, Request::Triangle));
    choose(Component::Texture, !mesh.texture.empty() && Requested(request, Request::Texture));
    return chosen;
}

} // namespace

std::vector<MeshBuffer> MeshBuffers(const Settings::ScanData& request, Geometry::AnyMesh& mesh,
                                    const std::vector<float>& quality) {
    // Changes the caller's mesh. This and the serialising must come before the choice and before
    // any pointer is taken, because they can alter the arrays and the counts that are compared
    // there.
    mesh.Triangulate();
    if (mesh.HasFaceUVs() && Requested(request, Request::UV)) {
        mesh.Serialize();
    }
    const auto chosen = ChosenBuffers(request, mesh, quality);
    std::vector<MeshBuffer> buffers;
    // Walking the fixed order over a set removes duplicates: a request for Triangle, Position,
    // Position gives Position, then Triangle.
    for (const auto type : sendingOrder) {
        if (chosen.count(type) == 0) {
            continue;
        }
        // Starts with a null pointer and size 0, which a texture keeps because it fills in only
        // its file name.
        MeshBuffer buffer{LayoutOf(type), nullptr, 0, {}};
        switch (type) {
        case Component::Position:
            buffer.bytes = mesh.positions.data();
            // Sizes are in bytes, not elements. The index inside sizeof is not evaluated, so no
            // element is read.
            buffer.size = mesh.positions.size() * sizeof(mesh.positions[0]);
            break;
        case Component::Normal:
            buffer.bytes = mesh.normals.data();
            buffer.size = mesh.normals.size() * sizeof(mesh.normals[0]);
            break;
        case Component::Color:
            buffer.bytes = mesh.colors.data();
            buffer.size = mesh.colors.size() * sizeof(mesh.colors[0]);
            break;
        case Component::UV:
            buffer.bytes = mesh.uvs.data();
            buffer.size = mesh.uvs.size() * sizeof(mesh.uvs[0]);
            break;
        case Component::Quality:
            buffer.bytes = quality.data();
            // With 4-byte floats, 1000 vertices give 4000 bytes.
            buffer.size = quality.size() * sizeof(quality[0]);
            break;
        case Component::Texture:
            buffer.textureFile = mesh.texture;
            break;
        case Component::Triangle:
            buffer.bytes = mesh.triangles.data();
            buffer.size = mesh.triangles.size() * sizeof(mesh.triangles[0]);
            break;
        }
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

} // namespace Kor::Sorn
