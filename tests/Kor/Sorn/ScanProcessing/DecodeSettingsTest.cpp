/*
 * Checks how a scan request turns into the parameters used to decode its captures. The fixture
 * sets up a workspace holding a turntable calibration, small builders make requests that set one
 * aspect each, and Settings runs a request through a new scan. The tests then compare the result
 * with the defaults, with values the request sets, and with the messages of requests that must
 * fail.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/Rotation.h"
#include "Kor/Sorn/Scan/Scan.h"
#include "Kor/StructuredLight/ProcessCapture.h"
#include "Support/SyntheticScanner/RigCalibration.h"
#include "Support/ThrownMessage.h"
#include "SyntheticScan.h"

namespace {

using Kor::StructuredLight::ClipType;
using Kor::StructuredLight::PointClippingParameters;
using Request = Kor::Sorn::Settings::Scan;

// Rotation vector in radians, then translation in mm: 1.5 about x is some 86 degrees, which swings
// the table's z axis to about (0, -1, 0.07) in the world.
const Kor::Pose tablePose{{1.5, 0, 0}, {0, 60, 500}};

class DecodeSettingsTest : public ::testing::Test {
protected:
    // The members are initialised before this body runs, so the workspace's paths exist here. The
    // folder has to be made before the calibration is written into it.
    DecodeSettingsTest() {
        std::filesystem::create_directories(workspace.Get().TurntableCalibrationDirectory());
        Kor::Testing::WriteTurntableCalibration(Kor::Testing::ScanRig(), Kor::Testing::scanFocus, tablePose,
                                                workspace.Get().TurntableCalibrationFilename());
    }

    // Passes no calibration card poses, so no volume that cuts out a card joins the list;
    // ExpectClipping relies on this when it asks for exactly one volume.
    Kor::StructuredLight::CaptureParameters Settings(const Request& request) const {
        return workspace.NewScan(request)->CaptureParameters(scanner, {});
    }

    // Having a turntable in the request is what selects the cylinder; an empty height leaves that
    // limit at its default.
    static Request Turntable(std::optional<double> minHeight, std::optional<double> maxHeight) {
        Request request;
        request.turntable.emplace();
        request.turntable->pointClippingMinHeight = minHeight;
        request.turntable->pointClippingMaxHeight = maxHeight;
        return request;
    }

    static Request Quality(Kor::Sorn::Settings::Quality quality) {
        Request request;
        request.capture.emplace();
        request.capture->quality = quality;
        return request;
    }

    // Deliberately not the identity, so that a box left in world coordinates, or a cylinder moved
    // along with the scanner, would not match.
    const Kor::RigidTransform scanner{Kor::RotateAxesYXZ(3, -2, 1), cv::Vec3d(5, -4, 2)};
    Kor::Testing::SyntheticScanWorkspace workspace{Kor::Testing::ScanRig()};
};

void ExpectClipping(const std::vector<PointClippingParameters>& actual, const PointClippingParameters& expected) {
    // Guards the indexing below. A failed ASSERT leaves only this helper, so the calling test
    // carries on with its next check.
    ASSERT_EQ(actual.size(), 1u);
    EXPECT_EQ(actual[0].type, expected.type);
    // The norm runs over all 16 entries of the difference, so one tolerance covers rotation, scale
    // and offset together.
    EXPECT_LT(cv::norm(actual[0].transform - expected.transform), 1e-6);
}

// The outlier neighbourhood follows the quality's grid spacing; the scanning volume is a box in
// front of the scanner, or the cylinder over the turntable.
TEST_F(DecodeSettingsTest, DefaultsFollowTheQualityAndTheScanningVolume) {
    const struct {
        const char* name;
        Kor::Sorn::Settings::Quality quality;
        float radius;
    } qualities[] = {{"Low", Kor::Sorn::Settings::Low, 4.0f},
                     {"Medium", Kor::Sorn::Settings::Medium, 2.0f},
                     {"High", Kor::Sorn::Settings::High, 1.0f}};
    for (const auto& row : qualities) {
        SCOPED_TRACE(row.name);
        const auto settings = Settings(Quality(row.quality));
        EXPECT_EQ(settings.outlierRemoval.neighbourRadius, row.radius);
        EXPECT_EQ(settings.outlierRemoval.neighbourCount, 10);
        EXPECT_EQ(settings.outlierWindowRadius, 3);
        EXPECT_EQ(settings.maximumEdgeLength, 2.0f);
        EXPECT_EQ(settings.projectorSize, cv::Size(854, 480));
        EXPECT_EQ(settings.projectorFieldOfView, 46.0f);
        ExpectClipping(settings.pointClipping,
                       PointClippingParameters(ClipType::OutsideCube, -500, 500, -500, 500, 100, 1000, scanner));
    }

    // The cylinder stands on the calibrated table, so the expected transforms take the identity as
    // their frame although Settings passes the scanner's pose. Without requested heights it
    // reaches from 1 to 500 mm above the table, with a radius of 150 mm.
    const Kor::Sorn::Turntable table{tablePose.rotation, tablePose.translation};
    ExpectClipping(Settings(Turntable({}, {})).pointClipping,
                   PointClippingParameters(ClipType::OutsideCylinder, table.PointClippingTransform(150, 1, 500, {})));
    ExpectClipping(Settings(Turntable(20, 300)).pointClipping,
                   PointClippingParameters(ClipType::OutsideCylinder, table.PointClippingTransform(150, 20, 300, {})));
}

TEST_F(DecodeSettingsTest, TheRequestReplacesWhatItSets) {
    Request request;
    request.processing.emplace();
    request.processing->imageSampleRate = 0.5f;
    request.processing->outlierRemoval = Request::Processing::OutlierRemoval{4, 7.5f};
    Request::Processing::PointClipping sphere;
    sphere.type = Request::Processing::PointClipping::InsideSphere;
    for (int i = 0; i < 16; ++i) {
        // Indices 0, 5, 10 and 15 are the diagonal of a 4 x 4 matrix, which gives the identity
        // times 0.01 expected below.
        sphere.transform.push_back(i % 5 == 0 ? 0.01 : 0.0);
    }
    request.processing->pointClipping = {sphere};
    const auto settings = Settings(request);
    EXPECT_EQ(settings.imageSampleRate, 0.5f);
    // Not set by the request, so it keeps its default beside the image rate that was changed.
    EXPECT_EQ(settings.projectorSampleRate, 1.0f);
    EXPECT_EQ(settings.outlierRemoval.neighbourCount, 4);
    EXPECT_EQ(settings.outlierRemoval.neighbourRadius, 7.5f);
    // The requested sphere takes the place of the default box; were it added to the box, the list
    // would hold two volumes.
    ExpectClipping(settings.pointClipping, PointClippingParameters(ClipType::InsideSphere, cv::Matx44d::eye() * 0.01));
}

TEST_F(DecodeSettingsTest, SettingsThatWouldGiveNothingFail) {
    Request shortTransform;
    shortTransform.processing.emplace();
    shortTransform.processing->pointClipping.resize(1);
    shortTransform.processing->pointClipping[0].transform.assign(15, 1.0);
    // The first row sets only the minimum, 500, which meets the default maximum of 500: equal
    // heights are refused just as reversed ones are.
    const struct {
        const char* name;
        Request request;
        std::string message;
    } rows[] = {
        {"a minimum height at the default maximum", Turntable(500, {}),
         "The maximum clipping height is less than or equal to the minimum clipping height.  This will create an "
         "empty scan."},
        {"heights the wrong way round", Turntable(200, 100),
         "The maximum clipping height is less than or equal to the minimum clipping height.  This will create an "
         "empty scan."},
        {"a clipping transform of 15 numbers", shortTransform, "Assertion failed: source.size() == 16"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // ThrownMessage gives "no exception" when nothing is thrown, so a request that is wrongly
        // accepted fails the comparison too.
        EXPECT_EQ(Kor::Testing::ThrownMessage([&] { Settings(row.request); }), row.message);
    }
}

} // namespace
