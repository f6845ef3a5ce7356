#pragma once

namespace Kor::Calibration::Internal {

// While an object of this class lives, every heap block is mapped on its own, so that its address
// sits at the same offset from a page boundary whatever the heap held before (with only the
// blocks of a kibibyte or more mapped, one calibration in three still differed). OpenCV's camera calibration hands scratch buffers of its own to vectorised BLAS and
// LAPACK loops whose summation order follows the buffers' alignment; with ordinary heap blocks
// the same input gave first estimates that differed in the tenth digit, and the bundle
// adjustment, which has nearly flat directions with the rational lens model, carried that into
// calibrations that differed in the fourth. The guard costs system calls for every block, so it
// is held only around those calls. Guards may overlap across threads; the allocator returns to
// its default threshold when the last one goes.
class StableAlignment {
public:
    StableAlignment();
    StableAlignment(const StableAlignment&) = delete;
    StableAlignment& operator=(const StableAlignment&) = delete;
    ~StableAlignment();
};

} // namespace Kor::Calibration::Internal
