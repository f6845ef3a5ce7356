#pragma once

#include "InstantMeshes/Common.h"

namespace InstantMeshes {

inline void report(const ProgressCallback& progress, const char* text, float fraction) {
    if (progress) {
        progress(text, fraction);
    }
}

// Throws std::invalid_argument unless every corner of F names a column of V.
void check_indices(const MatrixXu& F, Eigen::Index vertexCount);

} // namespace InstantMeshes
