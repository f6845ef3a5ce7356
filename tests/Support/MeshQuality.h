/*
 * Measures a mesh by turning triangles and quads into one list of faces and passing over it once
 * for corner angles and for how many faces use each edge. The edge counts then give the boundary,
 * the valences and the lengths, and a last pass over the vertices compares the inner ones with the
 * valence asked for.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "Kor/Geometry/AnyMesh.h"

namespace Kor::Testing {

// Figures of a remeshed surface of triangles and quads, for the remeshing's tests and benchmark.
struct MeshQuality {
    std::size_t faces = 0;
    int boundaryEdges = 0;
    int nonManifoldEdges = 0;
    // The share of interior vertices (on no boundary edge) with the valence asked for.
    double valenceShare = 0;
    // Standard deviation of the edge lengths over their mean.
    double edgeLengthVariation = 0;
    // Mean over the faces of each face's smallest corner angle, in degrees.
    double meanMinAngle = 0;
};

inline MeshQuality Quality(const Geometry::AnyMesh& mesh, int valence) {
    std::vector<std::vector<std::uint32_t>> faces;
    for (const auto& t : mesh.triangles) {
        faces.push_back({t[0], t[1], t[2]});
    }
    for (const auto& q : mesh.quads) {
        faces.push_back({q[0], q[1], q[2], q[3]});
    }
    MeshQuality quality;
    quality.faces = faces.size();
    const auto point = [&mesh](std::uint32_t v) {
        return Eigen::Vector3d(mesh.positions[v][0], mesh.positions[v][1], mesh.positions[v][2]);
    };
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> uses;
    double angleSum = 0;
    for (const auto& face : faces) {
        double smallest = 180;
        const std::size_t n = face.size();
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t a = face[k], b = face[(k + 1) % n];
            // The smaller index goes first, so that 3-7 and 7-3 are one key: the two faces beside
            // an edge count it to 2, and an edge of one face alone stays at 1.
            ++uses[{std::min(a, b), std::max(a, b)}];
            const Eigen::Vector3d u = (point(b) - point(a)).normalized();
            const Eigen::Vector3d w = (point(face[(k + n - 1) % n]) - point(a)).normalized();
            // Rounding can take the product of two unit vectors just past 1, where acos gives NaN;
            // the clamp keeps it in range.
            smallest = std::min(smallest, std::acos(std::clamp(u.dot(w), -1.0, 1.0)) * 180 / M_PI);
        }
        angleSum += smallest;
    }
    quality.meanMinAngle = faces.empty() ? 0 : angleSum / static_cast<double>(faces.size());
    std::vector<int> valences(mesh.positions.size(), 0);
    std::vector<bool> boundary(mesh.positions.size(), false);
    double sum = 0, squares = 0;
    // The map holds an edge once however many faces share it, so a valence counts distinct
    // neighbours, not faces.
    for (const auto& [edge, count] : uses) {
        ++valences[edge.first];
        ++valences[edge.second];
        quality.boundaryEdges += count == 1;
        quality.nonManifoldEdges += count > 2;
        if (count == 1) {
            boundary[edge.first] = boundary[edge.second] = true;
        }
        const double length = (point(edge.first) - point(edge.second)).norm();
        sum += length;
        squares += length * length;
    }
    if (!uses.empty()) {
        const double edges = static_cast<double>(uses.size()), mean = sum / edges;
        // The variance is the mean square less the squared mean, which rounding can take below 0
        // when the lengths are alike. Lengths 1 and 3 give 5 - 4 = 1, and 1 over the mean 2 is
        // 0.5.
        quality.edgeLengthVariation = std::sqrt(std::max(0.0, squares / edges - mean * mean)) / mean;
    }
    int interior = 0, matching = 0;
    for (std::size_t v = 0; v < valences.size(); ++v) {
        // A position that no face uses has valence 0 and counts neither as interior nor as a miss.
        if (valences[v] > 0 && !boundary[v]) {
            ++interior;
            matching += valences[v] == valence;
        }
    }
    quality.valenceShare = interior > 0 ? static_cast<double>(matching) / interior : 0;
    return quality;
}

} // namespace Kor::Testing
