// This binary's descriptors and enumerations by name, for the shared fixture runner.

#include <map>
#include <stdexcept>
#include <string>

#include "Kor/Sorn/Descriptors/BoundingBox.h"
#include "Kor/Sorn/Descriptors/Calibration.h"
#include "Kor/Sorn/Descriptors/CaptureImage.h"
#include "Kor/Sorn/Descriptors/Export.h"
#include "Kor/Sorn/Descriptors/HeatMap.h"
#include "Kor/Sorn/Descriptors/Image.h"
#include "Kor/Sorn/Descriptors/Import.h"
#include "Kor/Sorn/Descriptors/Merge.h"
#include "Kor/Sorn/Descriptors/Network.h"
#include "Kor/Sorn/Descriptors/Project.h"
#include "Kor/Sorn/Descriptors/ProjectAction.h"
#include "Kor/Sorn/Descriptors/ProjectActions.h"
#include "Kor/Sorn/Descriptors/ProtocolInfo.h"
#include "Kor/Sorn/Descriptors/RemoveVertices.h"
#include "Kor/Sorn/Descriptors/ScanData.h"
#include "Kor/Sorn/Descriptors/ScannerList.h"
#include "Kor/Sorn/Descriptors/ScannerStatus.h"
#include "Kor/Sorn/Descriptors/Software.h"
#include "Kor/Sorn/Descriptors/StorageInfo.h"
#include "Kor/Sorn/Descriptors/System.h"
#include "Kor/Sorn/Descriptors/Transform.h"
#include "Kor/Sorn/Descriptors/VideoFrame.h"
#include "Kor/Sorn/Descriptors/Wifi.h"
#include "Support/PayloadConversions.h"

namespace Kor::Testing {
namespace {

namespace D = ::Kor::Sorn::Descriptors;
namespace S = ::Kor::Sorn::Settings;

// Maps each descriptor's name to the codec for its C++ type. The name and the template argument
// are paired by hand and the compiler cannot compare them, so a row that is copied and half edited
// would test the wrong type under a plausible name. Nested types carry their outer type in the
// key, which keeps ProjectAction::Scan apart from RemoveVertices::Scan.
const std::map<std::string, PayloadCodec>& Payloads() {
    // Built on the first call and kept until the program ends, so references into it stay valid
    // and it is ready even for a caller that runs during static initialisation. If a key were
    // listed twice, the map would keep one row and drop the other without an error.
    static const std::map<std::string, PayloadCodec> payloads = {
        {"Project", MakePayload<D::Project>()},
        {"Project::Group", MakePayload<D::Project::Group>()},
        {"Project::Brief", MakePayload<D::Project::Brief>()},
        {"Import", MakePayload<D::Import>()},
        {"Import::Imported", MakePayload<D::Import::Imported>()},
        {"Import::Ignored", MakePayload<D::Import::Ignored>()},
        {"ProjectActions", MakePayload<D::ProjectActions>()},
        {"ProjectAction", MakePayload<D::ProjectAction>()},
        {"ProjectAction::Scan", MakePayload<D::ProjectAction::Scan>()},
        {"RemoveVertices", MakePayload<D::RemoveVertices>()},
        {"RemoveVertices::Scan", MakePayload<D::RemoveVertices::Scan>()},
        {"Export", MakePayload<D::Export>()},
        {"ScanData", MakePayload<D::ScanData>()},
        {"ScanData::Buffer", MakePayload<D::ScanData::Buffer>()},
        {"ScanData::Buffer::Component", MakePayload<D::ScanData::Buffer::Component>()},
        {"Merge", MakePayload<D::Merge>()},
        {"Merge::Mesh", MakePayload<D::Merge::Mesh>()},
        {"HeatMap", MakePayload<D::HeatMap>()},
        {"BoundingBox", MakePayload<D::BoundingBox>()},
        {"Transform", MakePayload<D::Transform>()},
        {"ScannerList", MakePayload<D::ScannerList>()},
        {"ScannerList::Scanner", MakePayload<D::ScannerList::Scanner>()},
        {"ScannerStatus", MakePayload<D::ScannerStatus>()},
        {"ProtocolInfo", MakePayload<D::ProtocolInfo>()},
        {"Image", MakePayload<D::Image>()},
        {"CaptureImage", MakePayload<D::CaptureImage>()},
        {"VideoFrame", MakePayload<D::VideoFrame>()},
        {"Calibration::Camera", MakePayload<D::Calibration::Camera>()},
        {"Calibration::Turntable", MakePayload<D::Calibration::Turntable>()},
        {"Calibration::CaptureTarget", MakePayload<D::Calibration::CaptureTarget>()},
        {"Calibration::DetectedCard", MakePayload<D::Calibration::DetectedCard>()},
        {"Calibration::DetectedCard::Target", MakePayload<D::Calibration::DetectedCard::Target>()},
        {"System", MakePayload<D::System>()},
        {"System::DiskSpace", MakePayload<D::System::DiskSpace>()},
        {"StorageInfo", MakePayload<D::StorageInfo>()},
        {"StorageInfo::Space", MakePayload<D::StorageInfo::Space>()},
        {"Software", MakePayload<D::Software>()},
        {"Software::Package", MakePayload<D::Software::Package>()},
        {"Network::Interface", MakePayload<D::Network::Interface>()},
        {"Wifi", MakePayload<D::Wifi>()},
        {"Wifi::Network", MakePayload<D::Wifi::Network>()},
    };
    return payloads;
}

// The counterpart of Payloads for enumerations. Its keys are the same nine names that EnumTables
// lists; a table added there needs a row here as well, or looking up its name throws.
const std::map<std::string, EnumCodec>& Enumerations() {
    // The Settings prefix marks the enumerations that belong to request payloads. It is part of
    // the key, so "Export::Format" without it is not found.
    static const std::map<std::string, EnumCodec> enumerations = {
        {"Calibration::Quality", MakeEnum<D::Calibration::Quality>()},
        {"Export::Face", MakeEnum<D::Export::Face>()},
        {"Export::Texture", MakeEnum<D::Export::Texture>()},
        {"Import::Error", MakeEnum<D::Import::Error>()},
        {"ScanData::Buffer::Component::Type", MakeEnum<D::ScanData::Buffer::Component::Type>()},
        {"Settings::Export::Format", MakeEnum<S::Export::Format>()},
        {"Settings::CaptureImage::Codec", MakeEnum<S::CaptureImage::Codec>()},
        {"Settings::Video::Codec", MakeEnum<S::Video::Codec>()},
        {"Settings::Video::Format", MakeEnum<S::Video::Format>()},
    };
    return enumerations;
}

// Looks a name up in either registry; the codec type follows from the map passed in. The result
// refers into that map, so the map must outlive it, as the two static ones do. A temporary map
// would leave the reference dangling.
template <typename Codec>
const Codec& Find(const std::map<std::string, Codec>& codecs, const std::string& type) {
    const auto found = codecs.find(type);
    // A misspelt or unregistered name ends in an exception that quotes it, for example "No
    // descriptor type Projekt in the test registry." Dereferencing the end iterator instead would
    // be undefined behaviour. The match is exact, including case and the "::" separators.
    if (found == codecs.end()) {
        throw std::logic_error("No descriptor type " + type + " in the test registry.");
    }
    return found->second;
}

} // namespace

// This and Enumeration stand outside the unnamed namespace because other source files have to link
// to them, while the maps and Find stay private to this one.
const PayloadCodec& Payload(const std::string& type) {
    return Find(Payloads(), type);
}

// Takes names from the enumeration map alone: a descriptor name such as "Project" throws here,
// although Payload finds it.
const EnumCodec& Enumeration(const std::string& type) {
    return Find(Enumerations(), type);
}

// The five tables of the descriptors, then the request payloads' tables that descriptors hold.
const std::vector<EnumTable>& EnumTables() {
    // The strings are spelt out by hand rather than taken from the codecs, so that a renamed
    // enumerator shows up as a difference. DescriptorFixtureTest.cpp counts them: 5 + 5 + 3 + 5 +
    // 7 = 25 for the descriptors and 7 + 4 + 4 + 5 = 20 for the request payloads. Adding a string
    // or a table means changing those totals too.
    static const std::vector<EnumTable> tables = {
        {"Calibration::Quality", {"None", "Poor", "Fair", "Good", "Excellent"}},
        {"Export::Face", {"NoFace", "Point", "Line", "Triangle", "Quad"}},
        {"Export::Texture", {"None", "Single", "Multiple"}},
        {"Import::Error", {"Unspecified", "FileNotSupported", "CannotReadFile", "MeshIsEmpty", "NotEnoughStorage"}},
        {"ScanData::Buffer::Component::Type", {"Position", "Normal", "Color", "UV", "Quality", "Triangle", "Texture"}},
        {"Settings::Export::Format", {"ply", "dae", "fbx", "glb", "obj", "stl", "xyz"}},
        {"Settings::CaptureImage::Codec", {"jpg", "png", "bmp", "raw"}},
        {"Settings::Video::Codec", {"NoCodec", "RAW", "JPEG", "H264"}},
        {"Settings::Video::Format", {"NoFormat", "RGB565", "RGB888", "BGR888", "YUV420"}},
    };
    return tables;
}

} // namespace Kor::Testing
