#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <thread>

#include "Kor/Core/Exception.h"
#include "Kor/Core/Random.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/TimedLog.h"

namespace Kor::Geometry {

namespace {

constexpr double engineRange = 2147483646.0;  // outputs of the minimal-standard engine: 1..range

// The cumulative face distribution: face f is chosen for a uniform u when it is the first with
// cumulative[f] >= u. Empty when there are fewer than two faces (face 0 is then the only choice).
std::vector<double> CumulativeWeights(const std::vector<float>& weights) {
    if (weights.size() < 2) {
        return {};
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
    std::vector<double> cumulative(weights.size());
    double running = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        running += weights[i] / sum;
        cumulative[i] = running;
    }
    cumulative.back() = 1.0;
    return cumulative;
}

std::size_t ChooseFace(const std::vector<double>& cumulative) {
    if (cumulative.empty()) {
        return 0;
    }
    auto& engine = Kor::Random::Standard::engine;
    const double a = static_cast<double>(engine()) - 1.0;
    const double b = static_cast<double>(engine()) - 1.0;
    double u = (a + b * engineRange) / (engineRange * engineRange);
    if (u >= 1.0) {
        u = std::nextafter(1.0, 0.0);
    }
    const auto face = std::lower_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin();
    return std::min<std::size_t>(static_cast<std::size_t>(face), cumulative.size() - 1);
}

float UniformFloat() {
    const float u = static_cast<float>(Kor::Random::Standard::engine() - 1) / static_cast<float>(engineRange);
    return u >= 1.0f ? std::nextafter(1.0f, 0.0f) : u;
}

struct SampleSource {
    const AnyMesh& mesh;
    const std::vector<double>& cumulative;
    bool hasVertexNormals;
    bool hasFaceNormals;
};

// Fills the samples [first, last) of the result, drawing from this thread's own engine.
void SampleKernel(std::uint64_t first, std::uint64_t last, const SampleSource& source, AnyMesh& result) {
    const auto& mesh = source.mesh;
    for (std::uint64_t i = first; i < last; ++i) {
        const std::size_t face = ChooseFace(source.cumulative);
        const auto& triangle = mesh.triangles[face];
        const float s = std::sqrt(UniformFloat());
        const float u2 = UniformFloat();
        const float w0 = 1.0f - s;
        const float w1 = s * (1.0f - u2);
        const float w2 = s * u2;
        const auto combine = [&](const std::vector<AnyMesh::Vector3>& values) {
            const auto& p0 = values[triangle[0]];
            const auto& p1 = values[triangle[1]];
            const auto& p2 = values[triangle[2]];
            return AnyMesh::Vector3{w0 * p0[0] + w1 * p1[0] + w2 * p2[0], w0 * p0[1] + w1 * p1[1] + w2 * p2[1],
                                    w0 * p0[2] + w1 * p1[2] + w2 * p2[2]};
        };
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
            result.normals[i] = mesh.faceNormals[face];
        }
    }
}

unsigned WorkerCount() {
    // A platform that cannot tell its thread count gets no workers, not 2^32 - 1 of them.
    static const unsigned count = std::max(1u, std::thread::hardware_concurrency()) - 1;
    return count;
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
    const std::vector<double> cumulative = count > 0 ? CumulativeWeights(weights) : std::vector<double>();

    AnyMesh result;
    result.positions.resize(count, Vector3{0, 0, 0});
    if (hasVertexNormals || hasFaceNormals) {
        result.normals.resize(count, Vector3{0, 0, 0});
    }
    const SampleSource source{*this, cumulative, hasVertexNormals, hasFaceNormals};
    const unsigned workers = WorkerCount();
    const std::uint64_t chunk = count / (workers + 1);
    std::vector<std::future<void>> bands;
    bands.reserve(workers);
    std::exception_ptr failure;
    try {
        for (unsigned i = 0; i < workers; ++i) {
            bands.push_back(std::async(std::launch::async, SampleKernel, i * chunk, (i + 1) * chunk,
                                       std::cref(source), std::ref(result)));
        }
        SampleKernel(workers * chunk, count, source, result);
    } catch (...) {
        failure = std::current_exception();
    }
    // Every band is waited for, and the first failure reaches the caller: a band that did not
    // finish would leave zero points in the result.
    for (auto& band : bands) {
        try {
            band.get();
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    log << "Sampled " << count << " points from " << FaceCount() << " faces ";
    log.Write();
    return result;
}

AnyMesh AnyMesh::SamplePointsUniformly(std::uint64_t count) const {
    return SamplePointsWeighted(count, FaceAreas());
}

} // namespace Kor::Geometry
