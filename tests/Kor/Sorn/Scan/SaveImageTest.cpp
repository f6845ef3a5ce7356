/*
 * Checks SaveImage by reading its files back and by the start of the error text it throws. One
 * test writes a shrunk PNG and an enlarged JPEG; the other runs a table of bad inputs and then
 * makes sure that nothing was left at the path most rows share.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Sorn/Scan/SaveImage.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace Kor::Sorn {
namespace {

TEST(SaveImageTest, WritesAnAreaScaledCopyInTheFormatOfTheExtension) {
    const Testing::TemporaryDirectory directory;
    // One-pixel stripes: area scaling averages them to grey, where nearest-neighbour picking
    // would keep only the black or only the white ones.
    cv::Mat stripes(40, 60, CV_8UC1);
    for (int column = 0; column < stripes.cols; ++column) {
        stripes.col(column).setTo(column % 2 == 0 ? 0 : 255);
    }
    const cv::Mat colour(10, 20, CV_8UC3, cv::Scalar(10, 20, 30));

    SaveImage(directory / "stripes.png", stripes, 0.5);
    SaveImage(directory / "colour.jpg", colour, 2.0);

    // IMREAD_UNCHANGED keeps the single channel; by default imread returns three, and the type
    // check below would fail.
    const cv::Mat halved = cv::imread(directory / "stripes.png", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(halved.size(), cv::Size(30, 20));
    ASSERT_EQ(halved.type(), CV_8UC1);
    // A black and a white column average to 127.5, stored as 127 or 128. The tolerance of 1 admits
    // both, while a picked 0 or 255 is far outside it.
    EXPECT_EQ(cv::countNonZero(cv::abs(halved - 128) > 1), 0);
    const auto jpegSignature = Testing::ReadFileBytes(directory / "colour.jpg").substr(0, 2);
    EXPECT_EQ(jpegSignature, "\xFF\xD8");
    // cv::Size is width by height, so 20 columns and 10 rows double to 40 by 20. JPEG is lossy, so
    // the pixels are not compared.
    EXPECT_EQ(cv::imread(directory / "colour.jpg").size(), cv::Size(40, 20));
}

TEST(SaveImageTest, RefusesWhatCannotBeWrittenWithAClearMessage) {
    const Testing::TemporaryDirectory directory;
    const cv::Mat image(8, 8, CV_8UC1, cv::Scalar(7));
    struct Case {
        const char* name;
        std::string path;
        cv::Mat image;
        double scale;
        std::string messageStart;
    };
    const std::string path = directory / "image.png";
    // 8 pixels times 0.01 is 0.08, which leaves no whole pixel although the factor itself is
    // valid. NaN needs its own row because every ordering comparison with it is false, so a plain
    // test for "zero or less" would let it through.
    const Case cases[] = {
        {"empty image", path, cv::Mat(), 0.5, "Cannot save the image " + path + ": the image is empty."},
        {"zero scale", path, image, 0, "Cannot save the image " + path + ": the scale factor"},
        {"NaN scale", path, image, std::nan(""), "Cannot save the image " + path + ": the scale factor"},
        {"infinite scale", path, image, std::numeric_limits<double>::infinity(),
         "Cannot save the image " + path + ": the scale factor"},
        {"scaled to no pixels", path, image, 0.01, "Cannot save the image " + path + ": it cannot be scaled"},
        {"missing folder", directory / "missing/image.png", image, 0.5,
         "Cannot write to " + (directory / "missing/image.png")},
        {"unknown extension", directory / "image.unknown", image, 0.5,
         "Cannot save the image " + (directory / "image.unknown")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = Testing::ThrownMessage([&] { SaveImage(c.path, c.image, c.scale); });
        EXPECT_EQ(message.rfind(c.messageStart, 0), 0u) << message;
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
} // namespace Kor::Sorn
