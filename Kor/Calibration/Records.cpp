/*
 * Converts observations and card poses to and from plain records, which are written or read as
 * whole arrays. A writer builds the complete record list first and then hands it to WriteVector. A
 * reader lets ReadVector fill a record list, converts that into a fresh list and swaps it into the
 * caller's as its last step. The static asserts tie the record layouts to those of the public
 * types.
 */
#include <cstddef>
#include <cstdint>

#include "Kor/Calibration/Object.h"
#include "Kor/Calibration/Observation.h"
#include "Kor/Core/VectorIO.h"

namespace Kor::Calibration {
namespace {

// The file layouts as plain records. Going through them writes the padding as zeros (the files
// are deterministic and leak no memory) and reads a found byte other than 0 or 1 safely.
struct ObservationRecord {
    std::int32_t camera;
    std::int32_t focus;
    std::int32_t object;
    std::int32_t padding;
    double imagePoint[2];
    double objectPoint[3];
};

struct ObjectRecord {
    double rotation[3];
    double translation[3];
    std::uint8_t found;
    std::uint8_t padding[7];
};

// Four 4-byte integers put imagePoint at byte 16, its two doubles put objectPoint at 32, and three
// more doubles end the record at 56.
static_assert(sizeof(ObservationRecord) == sizeof(Observation) &&
                  offsetof(ObservationRecord, imagePoint) == offsetof(Observation, imagePoint) &&
                  offsetof(ObservationRecord, objectPoint) == offsetof(Observation, objectPoint),
              "Observation records must keep the file layout.");
// Six doubles put found at byte 48; the seven named padding bytes fill the record to 56, so the
// compiler adds no padding of its own with indeterminate content.
static_assert(sizeof(ObjectRecord) == sizeof(Object) && offsetof(ObjectRecord, found) == offsetof(Object, found),
              "Object records must keep the file layout.");

std::vector<ObservationRecord> ObservationRecords(const std::vector<Observation>& observations) {
    std::vector<ObservationRecord> records;
    records.reserve(observations.size());
    for (const Observation& o : observations) {
        // The values are matched to the record's fields by position, so their order must follow
        // the declaration; the literal 0 is the padding.
        records.push_back({o.camera,
                           o.focus,
                           o.object,
                           0,
                           {o.imagePoint[0], o.imagePoint[1]},
                           {o.objectPoint[0], o.objectPoint[1], o.objectPoint[2]}});
    }
    return records;
}

std::vector<ObjectRecord> ObjectRecords(const std::vector<Object>& objects) {
    std::vector<ObjectRecord> records;
    records.reserve(objects.size());
    for (const Object& o : objects) {
        // The empty braces at the end zero all seven padding bytes.
        records.push_back({{o.rotation[0], o.rotation[1], o.rotation[2]},
                           {o.translation[0], o.translation[1], o.translation[2]},
                           static_cast<std::uint8_t>(o.found ? 1 : 0),
                           {}});
    }
    return records;
}

} // namespace

void WriteObservations(const std::string& path, const std::vector<Observation>& observations) {
    WriteVector(path, ObservationRecords(observations));
}

void WriteObservations(const FileSystem::FolderHandle& folder, const std::string& name,
                       const std::vector<Observation>& observations) {
    WriteVector(folder, name, ObservationRecords(observations));
}

void ReadObservations(const std::string& path, std::vector<Observation>& observations) {
    std::vector<ObservationRecord> records;
    ReadVector(path, records);
    // If ReadVector or this allocation throws, the caller's list has not been touched yet. The
    // padding read from the file is not copied, so it stays 0 in the result.
    std::vector<Observation> result(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const ObservationRecord& r = records[i];
        Observation& o = result[i];
        o.camera = r.camera;
        o.focus = r.focus;
        o.object = r.object;
        o.imagePoint = cv::Vec2d(r.imagePoint[0], r.imagePoint[1]);
        o.objectPoint = cv::Vec3d(r.objectPoint[0], r.objectPoint[1], r.objectPoint[2]);
    }
    observations.swap(result);
}

void WriteObjects(const std::string& path, const std::vector<Object>& objects) {
    WriteVector(path, ObjectRecords(objects));
}

void WriteObjects(const FileSystem::FolderHandle& folder, const std::string& name, const std::vector<Object>& objects) {
    WriteVector(folder, name, ObjectRecords(objects));
}

void ReadObjects(const std::string& path, std::vector<Object>& objects) {
    std::vector<ObjectRecord> records;
    ReadVector(path, records);
    std::vector<Object> result(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const ObjectRecord& r = records[i];
        result[i].rotation = cv::Vec3d(r.rotation[0], r.rotation[1], r.rotation[2]);
        result[i].translation = cv::Vec3d(r.translation[0], r.translation[1], r.translation[2]);
        // A stored 2 becomes true here and is written back as 1.
        result[i].found = r.found != 0;
    }
    objects.swap(result);
}

} // namespace Kor::Calibration
