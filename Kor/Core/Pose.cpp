/*
 * Prints a pose and carries it to and from JSON under the keys "rotation" and "translation". Both
 * vectors go through one small helper in each direction, so they are treated alike.
 */
#include "Kor/Core/Pose.h"

#include "Kor/Core/JsonOpenCV.h"

namespace Kor {
namespace {

std::ostream& WriteVector(std::ostream& stream, const cv::Vec3d& v) {
    return stream << "[" << v[0] << ", " << v[1] << ", " << v[2] << "]";
}

void ReadVector3(const json& source, const char* key, cv::Vec3d& target) {
    if (const auto found = source.find(key); found != source.end()) {
        target = found->get<cv::Vec3d>();
    }
}

} // namespace

std::ostream& operator<<(std::ostream& stream, const Pose& pose) {
    stream << "Rotation: ";
    WriteVector(stream, pose.rotation);
    stream << " Translation: ";
    return WriteVector(stream, pose.translation);
}

void to_json(json& target, const Pose& pose) {
    // A pose with both vectors zero, built once, whose parts are passed along as the defaults.
    static const Pose defaultPose;
    ToJsonOptional(target, "rotation", pose.rotation, defaultPose.rotation);
    ToJsonOptional(target, "translation", pose.translation, defaultPose.translation);
}

void from_json(const json& source, Pose& pose) {
    // Cleared first, so a missing key or a source that is no object leaves zeros and not the
    // caller's old values.
    pose.rotation = cv::Vec3d(0, 0, 0);
    pose.translation = cv::Vec3d(0, 0, 0);
    if (!source.is_object()) {
        return;
    }
    ReadVector3(source, "rotation", pose.rotation);
    ReadVector3(source, "translation", pose.translation);
}

} // namespace Kor
