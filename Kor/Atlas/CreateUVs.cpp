/*
 * Assigns each mesh triangle one view of the canonical layout and derives its corners' texture
 * coordinates from it. CreateUVs validates the mesh, then scores the triangles per view by
 * comparing vertex depths with a depth render and averaging how squarely the vertex normals face
 * the view. Triangles without a score above zero inherit a view from neighbours through
 * DilateBestViews, under ever looser limits on the angle between normals. Three median passes then
 * smooth the choice, and the last loop projects the corners into the chosen view's port. The index
 * check comes first because later steps index vertices unchecked.
 */
#include "Kor/Atlas/CreateUVs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include <glog/logging.h>

#include "Kor/Atlas/RenderEngine.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/ScopeTimer.h"

namespace Kor::Atlas {

namespace {

constexpr unsigned int noView = 0xFFFFFFFFu;
constexpr float third = 0.33333334f;

// For unit normals the result is the cosine of the angle between them, and a zero normal gives 0.
// NaN would make the callers' >= tests quietly false, so it is raised as an error here.
float Dot(const cv::Vec3f& a, const cv::Vec3f& b) {
    const float dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    if (std::isnan(dot)) {
        KOR_THROW("Cannot compare triangle orientations.  A triangle normal is not a number.");
    }
    return dot;
}

// The upper middle of the candidates (partial selection on the caller's copy).
unsigned int Middle(std::vector<unsigned int>& candidates) {
    // The list must not be empty, or the returned element would not exist. Index size / 2 gives 7
    // for {7, 2} and 4 for {7, 2, 4}: an entry of the list and not an average, which matters
    // because the entries are view indices.
    const auto middle = candidates.begin() + static_cast<std::ptrdiff_t>(candidates.size() / 2);
    std::nth_element(candidates.begin(), middle, candidates.end());
    return *middle;
}

cv::Matx44d ViewMatrix(const Canonical::View& view) {
    return view.projection * Canonical::View::view * view.modelView;
}

void CheckIndices(const Kor::Geometry::AnyMesh& mesh) {
    if (mesh.normals.size() != mesh.positions.size()) {
        KOR_THROW("Cannot create texture coordinates.  The mesh must have one normal per vertex.");
    }
    const std::size_t vertexCount = mesh.positions.size();
    for (const auto& triangle : mesh.triangles) {
        if (triangle[0] >= vertexCount || triangle[1] >= vertexCount || triangle[2] >= vertexCount) {
            KOR_THROW("Cannot create texture coordinates.  A triangle refers to a vertex that does not exist.");
        }
    }
}

// Score of every triangle in one view: how squarely it faces the view where the view's depth
// render shows its corners as the nearest surface.
std::vector<float> ScoreView(const Kor::Geometry::AnyMesh& mesh, RenderEngine& engine, const Canonical::View& view,
                             cv::Mat& depth) {
    const cv::Matx44d m = ViewMatrix(view);
    engine.AtlasDepth(depth, m, view.port.size());
    const int cols = depth.cols, rows = depth.rows;
    const double q = view.projection(2, 2);
    const cv::Matx44d& mv = view.modelView;
    std::vector<float> gaps(mesh.positions.size()), facings(mesh.positions.size());
    for (std::size_t i = 0; i < mesh.positions.size(); ++i) {
        const auto& position = mesh.positions[i];
        const auto& normal = mesh.normals[i];
        const double x = position[0], y = position[1], z = position[2];
        const double xNdc = m(0, 0) * x + m(0, 1) * y + m(0, 2) * z + m(0, 3);
        const double yNdc = m(1, 0) * x + m(1, 1) * y + m(1, 2) * z + m(1, 3);
        // Texel centres lie at half positions, so 0.5 is taken off to get texel indices. With 100
        // columns, xNdc = 0 gives 49.5: columns 49 and 50, weighted by half each.
        const float px = static_cast<float>((xNdc * 0.5 + 0.5) * cols) - 0.5f;
        const float py = static_cast<float>((yNdc * 0.5 + 0.5) * rows) - 0.5f;
        const float fx = std::floor(px), fy = std::floor(py);
        const float ax = px - fx, ay = py - fy;
        // A vertex outside the port (or not a number) samples the nearest edge texels.
        const auto clampIndex = [](float value, int high) {
            // The negated > also sends NaN to 0. Both limits are tested before the cast, since
            // converting NaN or a value beyond int is undefined.
            if (!(value > 0.0f)) {
                return 0;
            }
            return value >= static_cast<float>(high) ? high : static_cast<int>(value);
        };
        const int x0 = clampIndex(fx, cols - 1), x1 = clampIndex(fx + 1, cols - 1);
        const int y0 = clampIndex(fy, rows - 1), y1 = clampIndex(fy + 1, rows - 1);
        const auto sample = [&depth](int r, int c) { return depth.at<std::uint16_t>(r, c) / 65535.0f; };
        const float d = sample(y0, x0) * (1 - ax) * (1 - ay) + sample(y0, x1) * ax * (1 - ay) +
                        sample(y1, x0) * (1 - ax) * ay + sample(y1, x1) * ax * ay;
        // Turns the stored depth back into a z in modelView space: 0 becomes 1/q and 1 becomes
        // -1/q. With q = -0.01 that spans -100 to 100, and 0.5 gives 0.
        const double zs = d * (-2 / q) + 1 / q;
        const double zv = mv(2, 0) * x + mv(2, 1) * y + mv(2, 2) * z + mv(2, 3);
        // Positive when the vertex lies behind the surface rendered at that spot, since z grows
        // away from the viewer here; the minus sign in the facing below follows from the same
        // direction.
        gaps[i] = static_cast<float>(zv - zs);
        facings[i] = static_cast<float>(-(mv(2, 0) * normal[0] + mv(2, 1) * normal[1] + mv(2, 2) * normal[2]));
    }
    std::vector<float> scores(mesh.triangles.size(), 0.0f);
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        const auto& [a, b, c] = mesh.triangles[t];
        const float gap = (gaps[a] + gaps[b] + gaps[c]) * third;
        // Gaps of 0.2, 0.1 and 2.4 average 0.9 and pass, and facings of 0.9, 0.8 and 0.7 then
        // score 0.8. Triangles facing away clamp to 0, and a NaN gap fails the test and keeps the
        // 0.
        if (gap < 1.0f) {
            scores[t] = std::max((facings[a] + facings[b] + facings[c]) * third, 0.0f);
        }
    }
    return scores;
}

// Finds triangles that share a vertex through a vertex-to-triangles table. A neighbour sharing two
// vertices is listed twice: (0, 1, 2) and (1, 2, 3) give triangle 0 the list {1, 1}, so edge
// neighbours weigh double in the medians.
std::vector<std::vector<unsigned int>> TriangleAdjacency(const Kor::Geometry::AnyMesh& mesh) {
    std::vector<std::vector<unsigned int>> vertexTriangles(mesh.positions.size());
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        for (const auto vertex : mesh.triangles[t]) {
            auto& list = vertexTriangles[vertex];
            // Triangles come in ascending order, so comparing with the last entry is enough to
            // list a triangle with a repeated vertex once.
            if (list.empty() || list.back() != t) {
                list.push_back(static_cast<unsigned int>(t));
            }
        }
    }
    std::vector<std::vector<unsigned int>> adjacency(mesh.triangles.size());
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        for (const auto vertex : mesh.triangles[t]) {
            for (const auto other : vertexTriangles[vertex]) {
                if (other != t) {
                    adjacency[t].push_back(other);
                }
            }
        }
    }
    return adjacency;
}

// Reads the old choices and writes a separate result, so triangle order does not matter. Own view
// 2 with neighbours 5, 5 and 7 gives {2, 5, 5, 7}, whose middle is 5. Neighbours turned more than
// 90 degrees away do not count.
std::vector<unsigned int> MedianFilter(const std::vector<unsigned int>& bestViews,
                                       const std::vector<cv::Vec3f>& normals,
                                       const std::vector<std::vector<unsigned int>>& adjacency, unsigned int viewCount) {
    std::vector<unsigned int> filtered(bestViews.size(), 0);
    std::vector<unsigned int> candidates;
    candidates.reserve(32);
    for (std::size_t t = 0; t < bestViews.size(); ++t) {
        const unsigned int own = bestViews[t];
        if (own >= viewCount) {
            filtered[t] = own;
            continue;
        }
        candidates.assign(1, own);
        for (const auto other : adjacency[t]) {
            // As a signed number noView is -1, so this leaves out neighbours without a view.
            if (Dot(normals[t], normals[other]) >= 0.0f && static_cast<std::int32_t>(bestViews[other]) >= 0) {
                candidates.push_back(bestViews[other]);
            }
        }
        filtered[t] = Middle(candidates);
    }
    return filtered;
}

} // namespace

std::vector<cv::Vec3f> TriangleNormals(const Kor::Geometry::AnyMesh& mesh) {
    std::vector<cv::Vec3f> normals(mesh.triangles.size(), cv::Vec3f(0, 0, 0));
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        const auto& [a, b, c] = mesh.triangles[t];
        cv::Vec3f s;
        for (int k = 0; k < 3; ++k) {
            s[k] = (mesh.normals[b][k] + mesh.normals[a][k]) + mesh.normals[c][k];
        }
        const double length = std::sqrt(static_cast<double>(s[0]) * s[0] + static_cast<double>(s[1]) * s[1] +
                                        static_cast<double>(s[2]) * s[2]);
        // A NaN length passes this test and yields a NaN normal, which Dot reports when the
        // triangle is compared.
        if (length != 0) {
            const double inverse = 1 / length;
            normals[t] = cv::Vec3f(static_cast<float>(s[0] * inverse), static_cast<float>(s[1] * inverse),
                                   static_cast<float>(s[2] * inverse));
        }
    }
    return normals;
}

std::vector<unsigned int> DilateBestViews(int& unresolved, const std::vector<unsigned int>& bestViews,
                                          const std::vector<cv::Vec3f>& triangleNormals,
                                          const std::vector<std::vector<unsigned int>>& adjacency, int iterations,
                                          unsigned int viewCount, float minCosine) {
    ScopeTimer timer("Dilate best views");
    // Without an iteration nothing changes: the views come back as they were given.
    std::vector<unsigned int> result = bestViews;
    std::vector<unsigned int> candidates;
    candidates.reserve(32);
    for (int iteration = 0; iteration < iterations; ++iteration) {
        // Each iteration reads this snapshot, so a view spreads by just one ring at a time and the
        // result does not depend on triangle order.
        const std::vector<unsigned int> source = result;
        unresolved = 0;
        int changed = 0;
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (source[i] < viewCount) {
                continue;
            }
            candidates.clear();
            for (const auto other : adjacency[i]) {
                if (Dot(triangleNormals[i], triangleNormals[other]) >= minCosine && source[other] < viewCount) {
                    candidates.push_back(source[other]);
                }
            }
            if (candidates.empty()) {
                ++unresolved;
            } else {
                result[i] = Middle(candidates);
                ++changed;
            }
        }
        // Nothing was filled, so another iteration would see the same input and change nothing
        // either.
        if (changed == 0) {
            break;
        }
    }
    return result;
}

void CreateUVs(Kor::Geometry::AnyMesh& mesh, RenderEngine& engine,
               const std::function<void(const std::string&)>& progress) {
    static const std::string updateMessage = "Texturizing mesh";
    // Cosines of 30, 60 and 90 degrees, then -2, which no cosine falls below, so the last round
    // accepts any neighbour that has a view.
    static const std::vector<float> minAdjacentOrientations{0.8660254f, 0.5f, 0.0f, -2.0f};
    CheckIndices(mesh);

    const auto& views = engine.canonical.views;
    const auto viewCount = static_cast<unsigned int>(views.size());
    const std::size_t triangleCount = mesh.triangles.size();
    std::vector<std::vector<float>> scores;
    cv::Mat depth;
    for (const Canonical::View& view : views) {
        progress(updateMessage);
        scores.push_back(ScoreView(mesh, engine, view, depth));
    }

    progress(updateMessage);
    std::vector<unsigned int> bestViews(triangleCount, noView);
    int unresolvedCount = 0;
    for (std::size_t t = 0; t < triangleCount; ++t) {
        // Starting at 0 with a strict > leaves a triangle without a view when its scores are all
        // 0, and ties go to the lower index: 0.4, 0.9, 0.9 picks view 1. A NaN score loses the
        // comparison.
        float maximum = 0.0f;
        for (unsigned int v = 0; v < viewCount; ++v) {
            if (scores[v][t] > maximum) {
                maximum = scores[v][t];
                bestViews[t] = v;
            }
        }
        if (bestViews[t] == noView) {
            ++unresolvedCount;
        }
    }
    scores.clear();

    progress(updateMessage);
    const std::vector<cv::Vec3f> normals = TriangleNormals(mesh);
    std::vector<std::vector<unsigned int>> adjacency;
    {
        ScopeTimer timer("AdjacentTriangles");
        adjacency = TriangleAdjacency(mesh);
    }

    progress(updateMessage);
    for (const float minCosine : minAdjacentOrientations) {
        if (unresolvedCount == 0) {
            break;
        }
        bestViews = DilateBestViews(unresolvedCount, bestViews, normals, adjacency, 100, viewCount, minCosine);
    }
    // Left over are triangles that the last round could not link to one with a view through shared
    // vertices; view 0 gives them a valid index for the projection below.
    if (unresolvedCount > 0) {
        for (auto& view : bestViews) {
            if (view >= viewCount) {
                view = 0;
            }
        }
    }

    for (int pass = 0; pass < 3; ++pass) {
        progress(updateMessage);
        ScopeTimer timer("Best view median filter");
        bestViews = MedianFilter(bestViews, normals, adjacency, viewCount);
    }

    progress(updateMessage);
    mesh.faceUVs.resize(3 * triangleCount, {0.0f, 0.0f});
    const double iu = 1.0 / engine.canonical.size.width;
    const double iv = 1.0 / engine.canonical.size.height;
    for (std::size_t t = 0; t < triangleCount; ++t) {
        const unsigned int v = bestViews[t];
        for (int k = 0; k < 3; ++k) {
            auto& uv = mesh.faceUVs[3 * t + k];
            // Holds only when the layout has no views, as the fallback view 0 does not exist then
            // either.
            if (v >= viewCount) {
                uv = {0.0f, 0.0f};
                continue;
            }
            const cv::Matx44d m = ViewMatrix(views[v]);
            const cv::Rect& port = views[v].port;
            const auto& p = mesh.positions[mesh.triangles[t][k]];
            const cv::Vec4d h = m * cv::Vec4d(p[0], p[1], p[2], 1);
            const double x = h[0] / h[3], y = h[1] / h[3];
            // Maps -1..1 into the port, then into the whole layout: x = 0 in a port at 100 of
            // width 200, in a layout 1000 wide, gives (0.5 * 200 + 100) / 1000 = 0.2.
            uv = {static_cast<float>(((x * 0.5 + 0.5) * port.width + port.x) * iu),
                  static_cast<float>(((y * 0.5 + 0.5) * port.height + port.y) * iv)};
        }
    }
}

} // namespace Kor::Atlas
