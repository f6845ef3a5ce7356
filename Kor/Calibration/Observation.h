#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

#include "Kor/Core/FolderHandle.h"

namespace Kor::Calibration {

// One card corner seen by one camera in one capture. The memory image is the record layout of
// the observation files, so the layout is fixed: 56 bytes, padding written as zeros.
struct Observation {
    Observation() = default;
    Observation(int camera, int focus, int object, const cv::Point2f& imagePoint, const cv::Point3f& objectPoint)
        : camera(camera), focus(focus), object(object), imagePoint(imagePoint.x, imagePoint.y),
          objectPoint(objectPoint.x, objectPoint.y, objectPoint.z) {}

    std::int32_t camera = -1; // index in the camera list
    std::int32_t focus = -1;  // key of the camera's focus entry
    std::int32_t object = -1; // index of the capture's card pose in the object list
    std::int32_t padding = 0;
    cv::Vec2d imagePoint{0, 0};     // pixels
    cv::Vec3d objectPoint{0, 0, 0}; // card units, z = 0
};

static_assert(sizeof(Observation) == 56 && std::is_standard_layout_v<Observation>,
              "Observation records are 56 bytes in the observation files.");
static_assert(offsetof(Observation, camera) == 0 && offsetof(Observation, focus) == 4 &&
                  offsetof(Observation, object) == 8 && offsetof(Observation, imagePoint) == 16 &&
                  offsetof(Observation, objectPoint) == 32,
              "The observation file layout must not change.");

// Raw record files: the records back to back, no header. A failed read leaves the list as it was.
void WriteObservations(const std::string& path, const std::vector<Observation>& observations);
// The same for the file of that name in the folder held open.
void WriteObservations(const FileSystem::FolderHandle& folder, const std::string& name,
                       const std::vector<Observation>& observations);
void ReadObservations(const std::string& path, std::vector<Observation>& observations);

} // namespace Kor::Calibration
