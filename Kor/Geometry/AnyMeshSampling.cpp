#include <algorithm>
#include <cmath>

#include "Kor/Core/Exception.h"
#include "Kor/Core/ParallelBands.h"
#include "Kor/Core/Random.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/TimedLog.h"

namespace Kor::Geometry {

namespace {

constexpr double engineRange = 2147483646.0;  // outputs of the minimal-standard engine: 1..range

// The face distribution: face f is chosen for a uniform u when it is the first face whose
// cumulative weight reaches u. A guide table narrows that search to a face or two, so that
// large meshes do not pay a cache miss per step of a binary search over all faces.
class FaceDistribution {
public:
    explicit FaceDistribution(const std::vector<float>& weights) {
        // With fewer than two faces face 0 is the only choice; nothing is drawn for it.
        if (weights.size() < 2) {
            return;
        }
        double sum = 0;
        for (const float w : weights) {
            if (!(w >= 0)) {
                KOR_THROW("Cannot sample points on the mesh. The weights must not be negative.");
            }
            sum += w;
        }
        if (!(sum > 0) || !std::isfinite(sum)) {
            KOR_THROW("Cannot sample points on the mesh. The sum of the weights must be positive.");
        }
        m_cumulative.resize(weights.size());
        double running = 0;
        for (std::size_t i = 0; i < weights.size(); ++i) {
            running += weights[i] / sum;
            m_cumulative[i] = running;
        }
        m_cumulative.back() = 1.0;
        const std::size_t buckets = weights.size();
        m_guide.resize(buckets + 1);
        std::size_t face = 0;
        for (std::size_t j = 0; j <= buckets; ++j) {
            const double threshold = static_cast<double>(j) / buckets;
            while (m_cumulative[face] < threshold) {
                ++face;
            }
            m_guide[j] = face;
        }
    }

    bool NeedsDraws() const { return !m_cumulative.empty(); }

    std::size_t Bucket(double u) const {
        return std::min(static_cast<std::size_t>(u * (m_guide.size() - 1)), m_guide.size() - 2);
    }
    const std::size_t* GuideEntry(std::size_t bucket) const { return &m_guide[bucket]; }
    const double* CumulativeEntry(std::size_t face) const { return &m_cumulative[face]; }

    std::size_t Face(double u, std::size_t bucket) const {
        const auto begin = m_cumulative.begin();
        const auto found = std::lower_bound(begin + m_guide[bucket], begin + m_guide[bucket + 1] + 1, u);
        const auto face = static_cast<std::size_t>(found - begin);
        // Rounding in the bucket index can miss the bucket; the full search is always right.
        if (face < m_cumulative.size() && m_cumulative[face] >= u && (face == 0 || m_cumulative[face - 1] < u)) {
            return face;
        }
        return std::min<std::size_t>(std::lower_bound(begin, m_cumulative.end(), u) - begin, m_cumulative.size() - 1);
    }

private:
    std::vector<double> m_cumulative;
    std::vector<std::size_t> m_guide;
};

// A uniform double in [0, 1) from two engine outputs.
template <typename Engine>
double UniformDouble(Engine& engine) {
    const double a = static_cast<double>(engine()) - 1.0;
    const double b = static_cast<double>(engine()) - 1.0;
    const double u = (a + b * engineRange) / (engineRange * engineRange);
    return u >= 1.0 ? std::nextafter(1.0, 0.0) : u;
}

template <typename Engine>
float UniformFloat(Engine& engine) {
    const float u = static_cast<float>(engine() - 1) / static_cast<float>(engineRange);
    return u >= 1.0f ? std::nextafter(1.0f, 0.0f) : u;
}

struct SampleSource {
    const AnyMesh& mesh;
    const FaceDistribution& distribution;
    bool hasVertexNormals;
    bool hasFaceNormals;
};

// One sample between drawing its random numbers and computing its point.
struct Draw {
    double u = 0;          // chooses the face
    std::size_t face = 0;  // the bucket of u until the face is known
    float s = 0;           // square root of the first point coordinate
    float u2 = 0;
};

void Prefetch(const void* address) { __builtin_prefetch(address); }

// Fills the samples [first, last) of the result, drawing from this thread's own engine. Each
// sample draws its face (two outputs, none with a single face) and then its point (two
// outputs). The samples go in small batches whose memory is fetched ahead of use, stage by
// stage, because random faces of a large mesh otherwise cost a cache miss at every step.
void SampleKernel(std::uint64_t first, std::uint64_t last, const SampleSource& source, AnyMesh& result) {
    constexpr std::uint64_t batchSize = 32;
    const auto& mesh = source.mesh;
    const auto& distribution = source.distribution;
    auto& engine = Kor::Random::Standard::engine;  // this thread's own
    Draw batch[batchSize];
    for (std::uint64_t start = first; start < last; start += batchSize) {
        const std::uint64_t count = std::min(batchSize, last - start);
        for (std::uint64_t k = 0; k < count; ++k) {
            auto& draw = batch[k];
            if (distribution.NeedsDraws()) {
                draw.u = UniformDouble(engine);
                draw.face = distribution.Bucket(draw.u);
                Prefetch(distribution.GuideEntry(draw.face));
            }
            draw.s = std::sqrt(UniformFloat(engine));
            draw.u2 = UniformFloat(engine);
        }
        if (distribution.NeedsDraws()) {
            for (std::uint64_t k = 0; k < count; ++k) {
                Prefetch(distribution.CumulativeEntry(*distribution.GuideEntry(batch[k].face)));
            }
            for (std::uint64_t k = 0; k < count; ++k) {
                batch[k].face = distribution.Face(batch[k].u, batch[k].face);
                Prefetch(&mesh.triangles[batch[k].face]);
            }
        }
        for (std::uint64_t k = 0; k < count; ++k) {
            for (const auto corner : mesh.triangles[batch[k].face]) {
                Prefetch(&mesh.positions[corner]);
                if (source.hasVertexNormals) {
                    Prefetch(&mesh.normals[corner]);
                }
            }
        }
        for (std::uint64_t k = 0; k < count; ++k) {
            const Draw& draw = batch[k];
            const auto& triangle = mesh.triangles[draw.face];
            const float w0 = 1.0f - draw.s;
            const float w1 = draw.s * (1.0f - draw.u2);
            const float w2 = draw.s * draw.u2;
            const auto combine = [&](const std::vector<AnyMesh::Vector3>& values) {
                const auto& p0 = values[triangle[0]];
                const auto& p1 = values[triangle[1]];
                const auto& p2 = values[triangle[2]];
                return AnyMesh::Vector3{w0 * p0[0] + w1 * p1[0] + w2 * p2[0], w0 * p0[1] + w1 * p1[1] + w2 * p2[1],
                                        w0 * p0[2] + w1 * p1[2] + w2 * p2[2]};
            };
            const std::uint64_t i = start + k;
            result.positions[i] = combine(mesh.positions);
            if (source.hasVertexNormals) {
                auto normal = combine(mesh.normals);
                const float squared = normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2];
                if (squared > 0) {
                    const double length = std::sqrt(static_cast<double>(squared));
                    for (auto& x : normal) {
                        x = static_cast<float>(x / length);
                    }
                }
                result.normals[i] = normal;
            } else if (source.hasFaceNormals) {
                result.normals[i] = mesh.faceNormals[draw.face];
            }
        }
    }
}

} // namespace

AnyMesh AnyMesh::SamplePointsWeighted(std::uint64_t count, const std::vector<float>& weights) const {
    TimedLog log;
    if (!quads.empty()) {
        KOR_THROW("Sampling on a quad mesh is not supported.");
    }
    if (weights.size() != triangles.size()) {
        KOR_THROW("Cannot sample points on the mesh. The number of weights (" + std::to_string(weights.size()) +
                  ") does not match the number of faces (" + std::to_string(FaceCount()) + ").");
    }
    if (count > 0 && triangles.empty()) {
        KOR_THROW("Cannot sample points on a mesh without triangles.");
    }
    const bool hasVertexNormals = HasNormals();
    const bool hasFaceNormals = !triangles.empty() && faceNormals.size() == triangles.size();
    const FaceDistribution distribution(count > 0 ? weights : std::vector<float>());

    AnyMesh result;
    result.positions.resize(count, Vector3{0, 0, 0});
    if (hasVertexNormals || hasFaceNormals) {
        result.normals.resize(count, Vector3{0, 0, 0});
    }
    const SampleSource source{*this, distribution, hasVertexNormals, hasFaceNormals};
    // A band that did not finish would leave zero points in the result: its failure is the
    // caller's.
    ParallelBands(count, [&](std::uint64_t first, std::uint64_t last) { SampleKernel(first, last, source, result); });
    log << "Sampled " << count << " points from " << FaceCount() << " faces ";
    log.Write();
    return result;
}

AnyMesh AnyMesh::SamplePointsUniformly(std::uint64_t count) const {
    return SamplePointsWeighted(count, FaceAreas());
}

} // namespace Kor::Geometry
