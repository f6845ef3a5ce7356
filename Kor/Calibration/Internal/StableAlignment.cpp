/*
 * Counts the live guards under one mutex, so that the first lowers glibc's mapping threshold and
 * the last one to go puts it back.
 */
#include "Kor/Calibration/Internal/StableAlignment.h"

#include <cstddef>
#include <mutex>

#include <malloc.h>

#include <glog/logging.h>

namespace Kor::Calibration::Internal {
namespace {

constexpr int mappedFrom = 0;
// glibc's documented initial threshold.
constexpr int defaultThreshold = 128 * 1024;

// Held across mallopt too, or a departing guard's restore could land after a new guard's setting
// and undo it.
std::mutex guardMutex;
std::size_t guardCount = 0;

void SetThreshold(int bytes) {
    if (mallopt(M_MMAP_THRESHOLD, bytes) != 1) {
        LOG(WARNING) << "The allocator refused a mapping threshold of " << bytes << " bytes.";
    }
}

} // namespace

StableAlignment::StableAlignment() {
    const std::lock_guard lock(guardMutex);
    if (guardCount++ == 0) {
        SetThreshold(mappedFrom);
    }
}

StableAlignment::~StableAlignment() {
    const std::lock_guard lock(guardMutex);
    if (--guardCount == 0) {
        SetThreshold(defaultThreshold);
    }
}

} // namespace Kor::Calibration::Internal
