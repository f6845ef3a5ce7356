#include <cmath>
#include <stdexcept>

#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>

#include "InstantMeshes/Extraction.h"
#include "Progress.h"

namespace InstantMeshes {
namespace {

// Ball pivoting over the oriented points, with radii from their spacing; the points stay the
// vertices, in their order.
MatrixXu SurfaceOfCloud(const MatrixXf& V, const MatrixXf& N, const AdjacencyMatrix& adjacency) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < adjacency.size(); ++i) {
        for (const Link& link : adjacency[i]) {
            sum += (V.col(link.id) - V.col(static_cast<Eigen::Index>(i))).norm();
            ++count;
        }
    }
    if (count == 0) {
        return MatrixXu(3, 0);
    }
    const double spacing = sum / static_cast<double>(count);
    open3d::geometry::PointCloud cloud;
    cloud.points_.resize(static_cast<std::size_t>(V.cols()));
    cloud.normals_.resize(static_cast<std::size_t>(V.cols()));
    for (Eigen::Index v = 0; v < V.cols(); ++v) {
        cloud.points_[static_cast<std::size_t>(v)] = V.col(v).head<3>().cast<double>();
        cloud.normals_[static_cast<std::size_t>(v)] = N.col(v).head<3>().cast<double>();
    }
    const auto mesh = open3d::geometry::TriangleMesh::CreateFromPointCloudBallPivoting(
        cloud, {0.75 * spacing, 1.5 * spacing, 3.0 * spacing});
    if (mesh->vertices_.size() != cloud.points_.size()) {
        throw std::runtime_error("Ball pivoting changed the points of the cloud.");
    }
    MatrixXu F(3, static_cast<Eigen::Index>(mesh->triangles_.size()));
    for (std::size_t f = 0; f < mesh->triangles_.size(); ++f) {
        F.col(static_cast<Eigen::Index>(f)) = mesh->triangles_[f].cast<std::uint32_t>();
    }
    return F;
}

} // namespace

void extract_graph(const MultiResolutionHierarchy& hierarchy, bool, int, int,
                   std::vector<std::vector<TaggedLink>>& graph, MatrixXf& O, MatrixXf& N,
                   const std::set<std::uint32_t>& creaseIn, std::set<std::uint32_t>& creaseOut, bool, bool, bool, bool,
                   const ProgressCallback& progress) {
    report(progress, "Extracting graph", 0.0f);
    // The faces are cut from the input surface itself, so they take the vertices, not the lattice
    // points of the position field.
    O = hierarchy.V();
    N = hierarchy.N();
    const MatrixXf& Q = hierarchy.Q();
    MatrixXu F = hierarchy.F().rows() == 3 && hierarchy.F().cols() > 0
                     ? hierarchy.F()
                     : SurfaceOfCloud(O, N, hierarchy.adj());
    check_indices(F, O.cols());
    graph.assign(static_cast<std::size_t>(O.cols()), {});
    for (Eigen::Index f = 0; f < F.cols(); ++f) {
        // Stored at the smallest corner, rotated so that the winding stays.
        int first = 0;
        for (int k = 1; k < 3; ++k) {
            if (F(k, f) < F(first, f)) {
                first = k;
            }
        }
        graph[F(first, f)].push_back({F((first + 1) % 3, f), F((first + 2) % 3, f)});
    }
    for (std::size_t v = 0; v < graph.size(); ++v) {
        const auto column = static_cast<Eigen::Index>(v);
        float best = -1.0f;
        std::uint32_t target = INVALID;
        for (const Link& link : hierarchy.adj()[v]) {
            const Eigen::Vector3f d = O.col(link.id) - O.col(column);
            const float norm = d.norm();
            if (norm > 0.0f && Q.cols() == O.cols()) {
                const float alignment = std::abs(d.dot(Q.col(column))) / norm;
                if (alignment > best) {
                    best = alignment;
                    target = link.id;
                }
            }
        }
        if (target != INVALID) {
            graph[v].push_back({target, TaggedLink::DIRECTION_LINK});
        }
    }
    creaseOut = creaseIn;
    report(progress, "Extracting graph", 1.0f);
}

} // namespace InstantMeshes
