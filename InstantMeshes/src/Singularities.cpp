#include <cmath>
#include <vector>

#include "Buffer.h"
#include "Field.h"
#include "InstantMeshes/Extraction.h"
#include "Parallel.h"
#include "Progress.h"

namespace InstantMeshes {
namespace {

// The turn that carries the integer lattice coordinates of a frame turned once by 2 pi / rosy
// back to the unturned frame; only turns that map the lattice onto itself have one.
Eigen::Matrix2i LatticeTurn(int rosy, int posy) {
    const int quarter = posy == 4 ? 4 : 6;
    if (rosy <= 0 || quarter % rosy != 0) {
        return Eigen::Matrix2i::Zero();
    }
    // One step of the lattice's own symmetry: (a, b) -> (-b, a) for squares, (-b, a + b) for the
    // triangular lattice, whose second axis is the first turned by 60 degrees.
    Eigen::Matrix2i step;
    if (posy == 4) {
        step << 0, -1, 1, 0;
    } else {
        step << 0, -1, 1, 1;
    }
    Eigen::Matrix2i turn = Eigen::Matrix2i::Identity();
    for (int k = 0; k < quarter / rosy; ++k) {
        turn = step * turn;
    }
    return turn;
}

Eigen::Matrix2i Power(const Eigen::Matrix2i& m, int k) {
    Eigen::Matrix2i result = Eigen::Matrix2i::Identity();
    for (int i = 0; i < k; ++i) {
        result = m * result;
    }
    return result;
}

} // namespace

void compute_orientation_singularities(const MultiResolutionHierarchy& hierarchy,
                                       std::map<std::uint32_t, std::uint32_t>& singularities, bool extrinsic, int rosy,
                                       const ProgressCallback& progress) {
    report(progress, "Computing orientation singularities", 0.0f);
    singularities.clear();
    const MatrixXu& F = hierarchy.F();
    const MatrixXf& Q = hierarchy.Q();
    const MatrixXf& N = hierarchy.N();
    if (rosy <= 0 || F.rows() != 3) {
        return;
    }
    // Carried once around a face, from each corner's orientation to the next one's matching copy,
    // a smooth field comes back to where it started; a singular face leaves a net turn.
    Buffer<std::uint32_t> index(static_cast<std::size_t>(F.cols()));
    ParallelFor(F.cols(), [&](Eigen::Index f) {
        int turns = 0;
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t a = F(k, f), b = F((k + 1) % 3, f);
            turns += MatchTurns(Q.col(a), N.col(a), Q.col(b), N.col(b), rosy, extrinsic);
        }
        index[static_cast<std::size_t>(f)] = static_cast<std::uint32_t>(turns % rosy);
    });
    for (std::size_t f = 0; f < index.size(); ++f) {
        if (index[f] != 0) {
            singularities.emplace_hint(singularities.end(), static_cast<std::uint32_t>(f), index[f]);
        }
    }
    report(progress, "Computing orientation singularities", 1.0f);
}

void compute_position_singularities(const MultiResolutionHierarchy& hierarchy,
                                    const std::map<std::uint32_t, std::uint32_t>& orientationSingularities,
                                    std::map<std::uint32_t, Eigen::Vector2i>& singularities, bool extrinsic, int rosy,
                                    int posy, const ProgressCallback& progress) {
    report(progress, "Computing position singularities", 0.0f);
    singularities.clear();
    const MatrixXu& F = hierarchy.F();
    const MatrixXf& V = hierarchy.V();
    const MatrixXf& N = hierarchy.N();
    const MatrixXf& Q = hierarchy.Q();
    const MatrixXf& O = hierarchy.O();
    const Eigen::Matrix2i turn = LatticeTurn(rosy, posy);
    if (F.rows() != 3 || turn.isZero()) {
        return;
    }
    const float scale = hierarchy.scale() > 0.0f ? hierarchy.scale() : 1.0f;
    for (Eigen::Index f = 0; f < F.cols(); ++f) {
        // Around an orientation singularity the lattices cannot agree, so no translation is defined.
        if (orientationSingularities.count(static_cast<std::uint32_t>(f)) > 0) {
            continue;
        }
        // Walk the face's edges in the first corner's frame: each edge adds the integer step
        // between the two lattice points that stand for the same point, and the frame turns with
        // the next corner's matching orientation. A consistent parametrisation sums to zero.
        Eigen::Vector2i sum = Eigen::Vector2i::Zero();
        Eigen::Matrix2i frame = Eigen::Matrix2i::Identity();
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t a = F(k, f), b = F((k + 1) % 3, f);
            const int turns = MatchTurns(Q.col(a), N.col(a), Q.col(b), N.col(b), rosy, extrinsic);
            const Eigen::Vector3f qb = Turn(Q.col(b), N.col(b), rosy, turns);
            const Lattice la(O.col(a), Q.col(a), N.col(a), scale, posy);
            const Lattice lb(O.col(b), qb, N.col(b), scale, posy);
            const LatticeMatch match = MatchPositions(la, V.col(a), lb, V.col(b));
            const Eigen::Vector2i step = match.ia.cast<int>() - match.ib.cast<int>();
            sum += frame * step;
            // Coordinates in b's frame turned by k steps are the plain ones turned back k steps.
            frame = frame * Power(turn, (rosy - turns) % rosy);
        }
        if (!sum.isZero()) {
            singularities[static_cast<std::uint32_t>(f)] = sum;
        }
    }
    report(progress, "Computing position singularities", 1.0f);
}

} // namespace InstantMeshes
