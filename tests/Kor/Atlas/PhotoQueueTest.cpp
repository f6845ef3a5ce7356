#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Atlas/PhotoQueue.h"
#include "Kor/Core/Exception.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Atlas::PhotoQueue;

// Photo i is filled with the value 10 i, so that the order it comes out in shows.
std::vector<std::string> WritePhotos(const Kor::Testing::TemporaryDirectory& folder, int count) {
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        files.push_back(folder / ("photo" + std::to_string(i) + ".png"));
        cv::imwrite(files.back(), cv::Mat(24, 32, CV_8UC3, cv::Scalar(10 * i, 10 * i + 1, 10 * i + 2)));
    }
    return files;
}

struct OrderCase {
    std::string name;
    std::size_t ahead;
};

std::string OrderName(const testing::TestParamInfo<OrderCase>& info) {
    return info.param.name;
}

class PhotoOrderTest : public testing::TestWithParam<OrderCase> {};

// However many decode at once, the photos come out in file order, with opaque alpha added.
TEST_P(PhotoOrderTest, PhotosComeOutInFileOrder) {
    const Kor::Testing::TemporaryDirectory folder;
    const std::vector<std::string> files = WritePhotos(folder, 7);
    PhotoQueue queue(files, 4096, GetParam().ahead);
    for (int i = 0; i < 7; ++i) {
        const cv::Mat photo = queue.Next();
        ASSERT_EQ(photo.type(), CV_8UC4);
        EXPECT_EQ(photo.at<cv::Vec4b>(5, 5), cv::Vec4b(10 * i, 10 * i + 1, 10 * i + 2, 255)) << "photo " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(PhotoQueue, PhotoOrderTest,
                         testing::Values(OrderCase{"OneAtATime", 1}, OrderCase{"FourAtOnce", 4},
                                         OrderCase{"MoreAtOnceThanFiles", 20}, OrderCase{"ZeroMeansOne", 0}),
                         OrderName);

struct FailureCase {
    std::string name;
    std::function<void(const std::string&)> spoil;
    std::string message; // a part of the message
};

std::string FailureName(const testing::TestParamInfo<FailureCase>& info) {
    return info.param.name;
}

class PhotoFailureTest : public testing::TestWithParam<FailureCase> {};

// A bad file fails the call that reaches it, not an earlier one decoded beside it, and the
// queue can be dropped with decodes still running.
TEST_P(PhotoFailureTest, FailsAtTheBadFileOnly) {
    const Kor::Testing::TemporaryDirectory folder;
    const std::vector<std::string> files = WritePhotos(folder, 6);
    GetParam().spoil(files[3]);
    PhotoQueue queue(files, 64, 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NO_THROW(queue.Next()) << "photo " << i;
    }
    const std::string message = Kor::Testing::ThrownMessage([&] { queue.Next(); });
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    PhotoQueue, PhotoFailureTest,
    testing::Values(FailureCase{"Missing", [](const std::string& file) { std::remove(file.c_str()); },
                                "Assertion failed: (texture.type() == CV_8UC3) || (texture.type() == CV_8UC4)"},
                    FailureCase{"Grey", [](const std::string& file) { cv::imwrite(file, cv::Mat(24, 32, CV_8UC1)); },
                                "Assertion failed: (texture.type() == CV_8UC3) || (texture.type() == CV_8UC4)"},
                    FailureCase{"WiderThanATexture",
                                [](const std::string& file) {
                                    cv::imwrite(file, cv::Mat(24, 65, CV_8UC3, cv::Scalar::all(1)));
                                },
                                "of 65 x 24 pixels exceeds the maximum texture size of 64."}),
    FailureName);

} // namespace

namespace {

// Photos that the caller opens itself are decoded through the descriptors it holds, and named in
// messages as it names them; an opening that fails fails that photo in its turn, not an earlier
// one, and the photos after it still come.
TEST(PhotoOpenerTest, PhotosComeThroughTheOpenersDescriptorsAndItsFailuresInTheirTurn) {
    const Kor::Testing::TemporaryDirectory folder;
    const std::vector<std::string> files = WritePhotos(folder, 6);
    cv::imwrite(files[4], cv::Mat(24, 65, CV_8UC3, cv::Scalar::all(1)));
    PhotoQueue queue(files, 64, 2, [&files](const std::string& file) {
        if (file == files[2]) {
            KOR_THROW("Cannot use " + file + ".");
        }
        Kor::Atlas::PhotoFile photo{"", "photo " + file.substr(file.size() - 5, 1),
                                    Kor::UniqueDescriptor(open(file.c_str(), O_RDONLY | O_CLOEXEC))};
        photo.path = "/proc/self/fd/" + std::to_string(photo.held.Get());
        // Without its name, only the descriptor leads to the file.
        std::remove(file.c_str());
        return photo;
    });
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        if (i == 2) {
            EXPECT_EQ(Kor::Testing::ThrownMessage([&] { queue.Next(); }), "Cannot use " + files[2] + ".");
        } else if (i == 4) {
            EXPECT_EQ(Kor::Testing::ThrownMessage([&] { queue.Next(); }),
                      "Cannot create texture atlas.  The image photo 4 of 65 x 24 pixels exceeds the maximum texture "
                      "size of 64.");
        } else {
            const cv::Mat photo = queue.Next();
            ASSERT_EQ(photo.type(), CV_8UC4);
            EXPECT_EQ(photo.at<cv::Vec4b>(5, 5), cv::Vec4b(10 * i, 10 * i + 1, 10 * i + 2, 255));
        }
    }
}

} // namespace
