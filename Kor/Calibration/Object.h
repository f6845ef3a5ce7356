#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <opencv2/core/matx.hpp>

#include "Kor/Core/FolderHandle.h"

namespace Kor::Calibration {

// The card pose (card to world) of one capture. The memory image is the record layout of the
// object files: 56 bytes, the padding written as zeros. The first six doubles are the pose that
// the bundle adjustments optimise in place.
struct Object {
    cv::Vec3d rotation{0, 0, 0}; // Rodrigues vector
    cv::Vec3d translation{0, 0, 0};
    bool found = false; // the pose of this capture is known
    std::uint8_t padding[7] = {};
};

static_assert(sizeof(Object) == 56 && std::is_standard_layout_v<Object>,
              "Object records are 56 bytes in the object files.");
static_assert(offsetof(Object, rotation) == 0 && offsetof(Object, translation) == 24 && offsetof(Object, found) == 48,
              "The object file layout must not change.");

// The turntable angle of one capture.
struct TurntableAngle {
    double angle = 0;
    bool found = false;
};

// Raw record files: the records back to back, no header. A failed read leaves the list as it was;
// any non-zero found byte reads as found.
void WriteObjects(const std::string& path, const std::vector<Object>& objects);
// The same for the file of that name in the folder held open.
void WriteObjects(const FileSystem::FolderHandle& folder, const std::string& name, const std::vector<Object>& objects);
void ReadObjects(const std::string& path, std::vector<Object>& objects);

} // namespace Kor::Calibration
