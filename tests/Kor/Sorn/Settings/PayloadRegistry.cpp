/*
 * Turns type names into conversion codecs, so that tests written as plain data can choose a C++
 * type at run time. Payload and Enumeration each look a name up in their own map, which is built
 * on the first call and shared by all later ones, and they throw when the name is absent.
 * EnumTables lists the accepted strings under the same names that key the enumeration map. A new
 * enumeration therefore needs an entry in both places, spelled alike.
 */
#include "PayloadRegistry.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Kor/Sorn/Settings/Align.h"
#include "Kor/Sorn/Settings/AutoFocus.h"
#include "Kor/Sorn/Settings/BoundingBox.h"
#include "Kor/Sorn/Settings/CaptureImage.h"
#include "Kor/Sorn/Settings/CopyGroups.h"
#include "Kor/Sorn/Settings/CopyProject.h"
#include "Kor/Sorn/Settings/Export.h"
#include "Kor/Sorn/Settings/Group.h"
#include "Kor/Sorn/Settings/HeatMap.h"
#include "Kor/Sorn/Settings/Import.h"
#include "Kor/Sorn/Settings/NewGroup.h"
#include "Kor/Sorn/Settings/Project.h"
#include "Kor/Sorn/Settings/RemoveVertices.h"
#include "Kor/Sorn/Settings/ScanData.h"
#include "Kor/Sorn/Settings/Scanner.h"
#include "Kor/Sorn/Settings/Smooth.h"
#include "Kor/Sorn/Settings/Wifi.h"

namespace Kor::Sorn::Settings::Testing {
namespace {

// Keys are the C++ names as written below Kor::Sorn::Settings, with nested types spelled out in
// full. Nothing ties a key to its template argument: "Merge" paired with MakePayload<Align> would
// still compile, and tests naming Merge would then run against Align. Keep the two spellings on a
// row identical.
const std::map<std::string, PayloadCodec>& Payloads() {
    // As a function-local static, the map is built once, on first use, so callers do not depend on
    // the initialization order of other files. A key entered twice raises no error: the map keeps
    // a single entry for it and drops the other.
    static const std::map<std::string, PayloadCodec> payloads = {
        {"ScanSelection", MakePayload<ScanSelection>()},
        {"BoundingBox", MakePayload<BoundingBox>()},
        {"Project", MakePayload<Project>()},
        {"CopyProject", MakePayload<CopyProject>()},
        {"Group", MakePayload<Group>()},
        {"NewGroup", MakePayload<NewGroup>()},
        {"CopyGroups", MakePayload<CopyGroups>()},
        {"Align", MakePayload<Align>()},
        {"Align::Rough", MakePayload<Align::Rough>()},
        {"Align::Fine", MakePayload<Align::Fine>()},
        {"Align::ICP", MakePayload<Align::ICP>()},
        {"Align::Ransac", MakePayload<Align::Ransac>()},
        {"Align::Points", MakePayload<Align::Points>()},
        {"Align::Fine::Transform", MakePayload<Align::Fine::Transform>()},
        {"Merge", MakePayload<Merge>()},
        {"Merge::Remesh", MakePayload<Merge::Remesh>()},
        {"Merge::Simplify", MakePayload<Merge::Simplify>()},
        {"Export", MakePayload<Export>()},
        {"Export::Color", MakePayload<Export::Color>()},
        {"Import", MakePayload<Import>()},
        {"ScanData", MakePayload<ScanData>()},
        {"HeatMap", MakePayload<HeatMap>()},
        {"Smooth", MakePayload<Smooth>()},
        {"Smooth::Taubin", MakePayload<Smooth::Taubin>()},
        {"RemoveVertices", MakePayload<RemoveVertices>()},
        {"Camera", MakePayload<Camera>()},
        {"Capture", MakePayload<Capture>()},
        {"CaptureImage", MakePayload<CaptureImage>()},
        {"Video", MakePayload<Video>()},
        {"Wifi", MakePayload<Wifi>()},
        {"Projector", MakePayload<Projector>()},
        {"Projector::Pattern", MakePayload<Projector::Pattern>()},
        {"Projector::Image", MakePayload<Projector::Image>()},
        {"Projector::Image::Source", MakePayload<Projector::Image::Source>()},
        {"Rectangle", MakePayload<Rectangle>()},
        {"Turntable", MakePayload<Turntable>()},
        {"Scan", MakePayload<Scan>()},
        {"Scan::Processing", MakePayload<Scan::Processing>()},
        {"Scan::Processing::PhaseEdgeDetection", MakePayload<Scan::Processing::PhaseEdgeDetection>()},
        {"Scan::Processing::PhaseFilter", MakePayload<Scan::Processing::PhaseFilter>()},
        {"Scan::Processing::AdaptiveSampling", MakePayload<Scan::Processing::AdaptiveSampling>()},
        {"Scan::Processing::PointClipping", MakePayload<Scan::Processing::PointClipping>()},
        {"Scan::Processing::NormalEstimation", MakePayload<Scan::Processing::NormalEstimation>()},
        {"Scan::Processing::OutlierRemoval", MakePayload<Scan::Processing::OutlierRemoval>()},
        {"Advanced", MakePayload<Advanced>()},
        {"Advanced::Capture", MakePayload<Advanced::Capture>()},
        {"Advanced::Sampling", MakePayload<Advanced::Sampling>()},
        {"Advanced::EdgeDetection", MakePayload<Advanced::EdgeDetection>()},
        {"Advanced::PhaseFilter", MakePayload<Advanced::PhaseFilter>()},
        {"Advanced::AdaptiveSampling", MakePayload<Advanced::AdaptiveSampling>()},
        {"Advanced::NormalEstimation", MakePayload<Advanced::NormalEstimation>()},
        {"Advanced::OutlierRemoval", MakePayload<Advanced::OutlierRemoval>()},
        {"Advanced::Remesh", MakePayload<Advanced::Remesh>()},
        {"Advanced::Camera", MakePayload<Advanced::Camera>()},
        {"Advanced::Turntable", MakePayload<Advanced::Turntable>()},
        {"Advanced::PointClipping", MakePayload<Advanced::PointClipping>()},
        {"AutoFocus", MakePayload<AutoFocus>()},
        {"AutoFocus::Camera", MakePayload<AutoFocus::Camera>()},
        {"I18n", MakePayload<I18n>()},
        {"Style", MakePayload<Style>()},
        {"Software", MakePayload<Software>()},
        {"Tutorials", MakePayload<Tutorials>()},
        {"Tutorials::Viewed", MakePayload<Tutorials::Viewed>()},
        {"Viewer", MakePayload<Viewer>()},
        {"Scanner", MakePayload<Scanner>()},
    };
    return payloads;
}

// Enumerations are kept apart from the payloads, since they get an EnumCodec rather than a
// PayloadCodec. Full names matter here: "Quality" has three values and "Merge::Quality" has five,
// so the short name would select the wrong codec for the merge settings.
const std::map<std::string, EnumCodec>& Enumerations() {
    // Holds twenty entries, one for each row of EnumTables. Removing one here while its table
    // stays makes Enumeration throw for that name.
    static const std::map<std::string, EnumCodec> enumerations = {
        {"ScanSelection::Mode", MakeEnum<ScanSelection::Mode>()},
        {"Align::Rough::Method", MakeEnum<Align::Rough::Method>()},
        {"Align::Fine::Method", MakeEnum<Align::Fine::Method>()},
        {"Merge::Quality", MakeEnum<Merge::Quality>()},
        {"Merge::Simplify::Method", MakeEnum<Merge::Simplify::Method>()},
        {"Export::Format", MakeEnum<Export::Format>()},
        {"Import::Unit", MakeEnum<Import::Unit>()},
        {"ScanData::Buffer", MakeEnum<ScanData::Buffer>()},
        {"ScanData::MergeStep", MakeEnum<ScanData::MergeStep>()},
        {"ScanData::Metadata", MakeEnum<ScanData::Metadata>()},
        {"Quality", MakeEnum<Quality>()},
        {"CaptureImage::Codec", MakeEnum<CaptureImage::Codec>()},
        {"Video::Codec", MakeEnum<Video::Codec>()},
        {"Video::Format", MakeEnum<Video::Format>()},
        {"Projector::Orientation", MakeEnum<Projector::Orientation>()},
        {"Scan::Processing::AdaptiveSampling::Type", MakeEnum<Scan::Processing::AdaptiveSampling::Type>()},
        {"Scan::Processing::NormalEstimation::Method", MakeEnum<Scan::Processing::NormalEstimation::Method>()},
        {"Scan::Processing::PointClipping::Type", MakeEnum<Scan::Processing::PointClipping::Type>()},
        {"I18n::Language", MakeEnum<I18n::Language>()},
        {"Style::Theme", MakeEnum<Style::Theme>()},
    };
    return enumerations;
}

} // namespace
} // namespace Kor::Sorn::Settings::Testing

namespace Kor::Testing {

using ::Kor::Sorn::Settings::Testing::Payloads;
using ::Kor::Sorn::Settings::Testing::Enumerations;

// Defined in Kor::Testing, while the map sits in an unnamed namespace of
// Kor::Sorn::Settings::Testing. The using-declarations above bridge the two, which works only
// within this source file.
const PayloadCodec& Payload(const std::string& type) {
    const auto found = Payloads().find(type);
    // Comparing iterators from two separate calls is valid because Payloads returns the same
    // static map each time. Returning it by value would break this.
    if (found == Payloads().end()) {
        // Puts the requested name in the message, so a misspelt test row explains itself:
        // "Align::Icp" gives "No payload type Align::Icp in the test registry."
        throw std::logic_error("No payload type " + type + " in the test registry.");
    }
    // The reference points into the static map, which is not modified after it is built, so
    // callers may hold it for the rest of the test run.
    return found->second;
}

// Searches the enumerations only. A payload name such as "Align" throws here although Payload
// knows it, just as "Align::Fine::Method" throws in Payload.
const EnumCodec& Enumeration(const std::string& type) {
    const auto found = Enumerations().find(type);
    if (found == Enumerations().end()) {
        // Throws instead of returning an empty codec, so a wrong name stops the test at the lookup
        // and not later in a conversion.
        throw std::logic_error("No enumeration " + type + " in the test registry.");
    }
    return found->second;
}

// The strings are written out by hand and not taken from the codecs, so they form an independent
// statement of the JSON spelling. The EnumTables test fixes the totals at 20 tables and 81
// strings: adding a sixth language to the five in "I18n::Language" means raising the string total
// to 82.
const std::vector<EnumTable>& EnumTables() {
    // Spelling and case count: the merge quality accepts "Medium" but rejects "medium". Styles
    // differ between rows, such as "ply", "Millimeter" and "NORMAL_LLS", so copy each string
    // exactly as the JSON carries it.
    static const std::vector<EnumTable> tables = {
        {"ScanSelection::Mode", {"selected", "visible", "all"}},
        {"Align::Rough::Method", {"None", "FastGlobal", "Ransac", "Points"}},
        {"Align::Fine::Method", {"None", "ICP"}},
        {"Merge::Quality", {"VeryLow", "Low", "Medium", "High", "VeryHigh"}},
        {"Merge::Simplify::Method", {"QuadraticDecimation", "FlowTriangles", "FlowQuads", "FlowQuadDominant"}},
        {"Export::Format", {"ply", "dae", "fbx", "glb", "obj", "stl", "xyz"}},
        {"Import::Unit", {"Millimeter", "Centimeter", "Meter", "Inch", "Foot"}},
        {"ScanData::Buffer", {"Position", "Normal", "Color", "UV", "Quality", "Triangle", "Texture", "All"}},
        {"ScanData::MergeStep", {"Combined", "Remeshed", "Simplified", "Textured"}},
        {"ScanData::Metadata", {"Mean", "StdDev", "AxisAlignedBoundingBox"}},
        {"Quality", {"Low", "Medium", "High"}},
        {"CaptureImage::Codec", {"jpg", "png", "bmp", "raw"}},
        {"Video::Codec", {"NoCodec", "RAW", "JPEG", "H264"}},
        {"Video::Format", {"NoFormat", "RGB565", "RGB888", "BGR888", "YUV420"}},
        {"Projector::Orientation", {"Horizontal", "Vertical"}},
        {"Scan::Processing::AdaptiveSampling::Type", {"NONE", "REGULAR", "RANDOM"}},
        {"Scan::Processing::NormalEstimation::Method", {"NORMAL_LLS", "NORMAL_OPEN3D"}},
        {"Scan::Processing::PointClipping::Type",
         {"OutsideCube", "OutsideCylinder", "OutsideSphere", "InsideCube", "InsideCylinder", "InsideSphere"}},
        {"I18n::Language", {"en", "fr", "de", "zh", "ja"}},
        {"Style::Theme", {"Light", "Dark"}},
    };
    // Returned by reference, so a loop over EnumTables() walks the static vector without copying
    // it.
    return tables;
}

} // namespace Kor::Testing
