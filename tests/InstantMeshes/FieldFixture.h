/*
 * Builds the test meshes and takes them through the field solver. Grid, Torus and Sphere each
 * return a Surface, whose faces are wound consistently so that the normals agree across
 * neighbours. Load derives connectivity, normals and areas from it and hands everything to a
 * hierarchy, ending with a reset solution. Solve then needs a loaded hierarchy: it fills the
 * orientation field first and, if asked, the position field after it.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <mutex>

#include "InstantMeshes/AdjacencyMatrix.h"
#include "InstantMeshes/DirectedEdges.h"
#include "InstantMeshes/MultiResolutionHierarchy.h"
#include "InstantMeshes/Normals.h"
#include "InstantMeshes/Optimizer.h"

namespace InstantMeshes::Testing {

// One column of V per vertex and one column of F per triangle, whose entries are column numbers in
// V.
struct Surface {
    MatrixXf V;
    MatrixXu F;
};

// A flat grid of n x n vertices one unit apart in the xy plane.
inline Surface Grid(int n) {
    // Two triangles per unit square: n = 24 gives 576 vertices and 2 * 23 * 23 = 1058 faces.
    Surface s{MatrixXf(3, n * n), MatrixXu(3, 2 * (n - 1) * (n - 1))};
    const auto at = [n](int i, int j) { return static_cast<std::uint32_t>(j * n + i); };
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            s.V.col(at(x, y)) << static_cast<float>(x), static_cast<float>(y), 0.0f;
        }
    }
    int f = 0;
    for (int y = 0; y + 1 < n; ++y) {
        for (int x = 0; x + 1 < n; ++x) {
            // The two halves run their shared diagonal in opposite directions, and both face +z.
            s.F.col(f++) << at(x, y), at(x + 1, y), at(x + 1, y + 1);
            s.F.col(f++) << at(x, y), at(x + 1, y + 1), at(x, y + 1);
        }
    }
    return s;
}

// A closed torus of u x v vertices, major radius R, minor radius r, faces wound outwards.
inline Surface Torus(int u, int v, float R, float r) {
    Surface s{MatrixXf(3, u * v), MatrixXu(3, 2 * u * v)};
    // The remainders close the surface: at(u, j) is at(0, j) and at(i, v) is at(i, 0), so the
    // seams reuse vertices instead of doubling them.
    const auto at = [u, v](int i, int j) { return static_cast<std::uint32_t>((j % v) * u + (i % u)); };
    for (int j = 0; j < v; ++j) {
        for (int i = 0; i < u; ++i) {
            const double a = 2 * M_PI * i / u, b = 2 * M_PI * j / v;
            s.V.col(at(i, j)) << static_cast<float>((R + r * std::cos(b)) * std::cos(a)),
                static_cast<float>((R + r * std::cos(b)) * std::sin(a)), static_cast<float>(r * std::sin(b));
        }
    }
    int f = 0;
    for (int j = 0; j < v; ++j) {
        for (int i = 0; i < u; ++i) {
            s.F.col(f++) << at(i, j), at(i + 1, j), at(i + 1, j + 1);
            s.F.col(f++) << at(i, j), at(i + 1, j + 1), at(i, j + 1);
        }
    }
    return s;
}

// A closed sphere: an octahedron split `levels` times, every vertex pushed onto the unit sphere.
inline Surface Sphere(int levels) {
    Surface s{MatrixXf(3, 6), MatrixXu(3, 8)};
    // Eigen's comma initialiser fills row by row, so the columns are the points +x, -x, +y, -y,
    // +z, -z; the first face below reads 0, 2, 4.
    s.V << 1, -1, 0, 0, 0, 0, 0, 0, 1, -1, 0, 0, 0, 0, 0, 0, 1, -1;
    s.F << 0, 2, 1, 3, 0, 3, 1, 2, 2, 1, 3, 0, 3, 1, 2, 0, 4, 4, 4, 4, 5, 5, 5, 5;
    for (int l = 0; l < levels; ++l) {
        float longest = 0.0f;
        for (Eigen::Index f = 0; f < s.F.cols(); ++f) {
            for (int k = 0; k < 3; ++k) {
                longest = std::max(longest, (s.V.col(s.F(k, f)) - s.V.col(s.F((k + 1) % 3, f))).norm());
            }
        }
        VectorXu V2E, E2E;
        VectorXb boundary, nonManifold;
        build_dedge(s.F, s.V, V2E, E2E, boundary, nonManifold);
        // The limit follows the current longest edge. In the first pass that is sqrt(2), giving
        // about 0.85, while half an edge is about 0.71.
        subdivide(s.F, s.V, V2E, E2E, boundary, nonManifold, 0.6f * longest);
        for (Eigen::Index v = 0; v < s.V.cols(); ++v) {
            // Midpoints of chords lie inside the sphere; moving them out here lets the next pass
            // measure true edge lengths.
            s.V.col(v).normalize();
        }
    }
    return s;
}

// Loads a surface into a hierarchy with smooth normals and dual areas, as the remeshing does.
inline void Load(MultiResolutionHierarchy& hierarchy, Surface surface, float scale) {
    VectorXu V2E, E2E;
    VectorXb boundary, nonManifold;
    build_dedge(surface.F, surface.V, V2E, E2E, boundary, nonManifold);
    MatrixXf N;
    VectorXf A;
    generate_smooth_normals(surface.F, surface.V, V2E, E2E, nonManifold, N);
    compute_dual_vertex_areas(surface.F, surface.V, V2E, E2E, nonManifold, A);
    // Must come before the moves below, which give away the F and E2E it reads.
    hierarchy.setAdjacency(AdjacencyMatrix(surface.F, V2E, E2E, nonManifold));
    hierarchy.setF(std::move(surface.F));
    hierarchy.setE2E(std::move(E2E));
    hierarchy.setV(std::move(surface.V));
    hierarchy.setN(std::move(N));
    hierarchy.setA(A);
    hierarchy.setScale(scale);
    hierarchy.build(true);
    hierarchy.resetSolution();
}

// Runs one optimiser request to its end, as the remeshing driver does.
inline void Solve(MultiResolutionHierarchy& hierarchy, int rosy, int posy, bool extrinsic, bool positions = true,
                  int iterations = -1) {
    Optimizer optimizer(hierarchy, false, iterations);
    optimizer.setRoSy(rosy);
    optimizer.setPoSy(posy);
    optimizer.setExtrinsic(extrinsic);
    const auto run = [&optimizer] {
        {
            // The inner scope ends before wait(), so this thread does not enter the wait still
            // holding the mutex.
            std::lock_guard<std::mutex> lock(optimizer.mutex());
            optimizer.cond().notify_all();
        }
        optimizer.wait();
    };
    optimizer.optimizeOrientations(-1);
    run();
    if (positions) {
        optimizer.optimizePositions(-1);
        run();
    }
}

} // namespace InstantMeshes::Testing
