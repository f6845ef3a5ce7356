/*
 * Drives the client against a scripted scanner and compares the pictures it returns or writes to
 * disk with those the test support generates. Each test builds its own LinkedClient inside
 * InPrivateNetwork, and DeviceScript calls set the video codec or shorten the replies before the
 * pictures are requested. Video goes through VideoRun, which starts the stream, hands out pairs,
 * and stops and drains the stream when it is destroyed, so several runs can share one client.
 * Lossless paths must match exactly, while JPEG gets a tolerance.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "LinkedClient.h"
#include "Support/DevicePictures.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace Kor::Testing {
namespace {

using nlohmann::json;
using Codec = Sorn::Settings::CaptureImage::Codec;

// The result is the largest difference of a single channel value, so one wrong pixel is enough to
// fail. Pictures of different size or type give 1e9, above every tolerance used here, because
// cv::norm throws on such a pair. A file that cv::imread could not read comes back empty and fails
// the same way.
double LargestDifference(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) {
        return 1e9;
    }
    return cv::norm(a, b, cv::NORM_INF);
}

// A directory iterator has no fixed order, so the names are sorted to be comparable with a literal
// list. The iterator throws when the directory is missing, so each caller also requires that the
// folder exists.
std::vector<std::string> Files(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The array index is the camera: frames[1] describes the picture in images[1].
struct VideoPair {
    cv::Mat images[2];
    Sorn::Descriptors::VideoFrame frames[2];
};

// The next pair of a video that the scanner streams in the given codec.
struct VideoRun {
    // The script is set before the start, so that the first frame already follows it. The cut is
    // sent even when it is 0, so a run states both values itself and does not lean on the run
    // before it.
    VideoRun(TestClient& client, const std::string& codec, int cut = 0) : client(client) {
        client.Call("DeviceScript", {{"videoCodec", codec}, {"videoCut", cut}});
        client.StartVideo();
    }
    // A copy would stop the same video a second time when it is destroyed.
    VideoRun(const VideoRun&) = delete;
    VideoRun& operator=(const VideoRun&) = delete;
    // Destructors are noexcept by default, so an exception that left this one would end the whole
    // test program. It becomes a test failure instead.
    ~VideoRun() {
        try {
            client.StopVideo();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "The video did not stop: " << error.what();
        }
        // The frames sent before the stop arrived before its answer; they are not the next run's.
        VideoPair leftover;
        // The wait of 0 takes only what is already there. The result is ignored, since finding
        // nothing is as good as dropping a pair.
        client.WaitForVideoFrame(leftover.images[0], leftover.images[1], leftover.frames[0], leftover.frames[1],
                                 false, 0);
    }
    // The tests expect false, not an exception, when no usable pair comes within the wait.
    bool Next(VideoPair& pair, bool grayscale) {
        return client.WaitForVideoFrame(pair.images[0], pair.images[1], pair.frames[0], pair.frames[1], grayscale,
                                        10000);
    }
    // Held by reference, so the client must outlive the run; the tests declare it first.
    TestClient& client;
};

// All rows share one client, so the test also covers changing the codec between two streams.
TEST(ClientImagesTest, VideoPairsArriveDecodedInBothCodecs) {
    InPrivateNetwork([] {
        LinkedClient linked;
        auto& client = linked.client;
        VideoPair pair;
        EXPECT_FALSE(client.WaitForVideoFrame(pair.images[0], pair.images[1], pair.frames[0], pair.frames[1],
                                              false, 100))
            << "A frame arrived before the video started.";

        struct Row {
            const char* name;
            const char* codec;
            bool grayscale;
            double tolerance;  // JPEG loses a little
        };
        for (const auto& row : {Row{"JPEG colour", "JPEG", false, 40}, Row{"JPEG grey", "JPEG", true, 40},
                                Row{"RAW colour", "RAW", false, 0}, Row{"RAW grey", "RAW", true, 0}}) {
            SCOPED_TRACE(row.name);
            VideoRun video(client, row.codec);
            // A failed ASSERT returns from the lambda here, and the destructor of the run still
            // stops the stream.
            ASSERT_TRUE(video.Next(pair, row.grayscale));
            // Equal numbers show that the two pictures belong together and are not just the latest
            // one of each camera.
            EXPECT_EQ(pair.frames[0].number, pair.frames[1].number);
            for (int camera = 0; camera < 2; ++camera) {
                const auto picture = VideoPicture(camera);
                cv::Mat expected;
                if (row.grayscale) {
                    picture.image.CopyGray(expected);
                } else {
                    picture.image.CopyBGR(expected);
                }
                // The frame names the codec it was sent in, although the picture beside it is
                // already decoded.
                EXPECT_EQ(pair.frames[camera].codec,
                          std::string(row.codec) == "RAW" ? Sorn::Settings::Video::RAW : Sorn::Settings::Video::JPEG);
                EXPECT_EQ(pair.images[camera].channels(), row.grayscale ? 1 : 3);
                EXPECT_LE(LargestDifference(pair.images[camera], expected), row.tolerance) << "camera " << camera;
            }
            // Each call takes a newer pair.
            VideoPair next;
            ASSERT_TRUE(video.Next(next, row.grayscale));
            EXPECT_GT(next.frames[0].number, pair.frames[0].number);
        }
    });
}

// Each row turns a selection and a codec into file names. The number in a name is the camera's
// index, not its place in the selection: {1} gives image-1 and no image-0.
TEST(ClientImagesTest, CapturedImagesAreWrittenOnePerCameraAndRawRowsAsPng) {
    InPrivateNetwork([] {
        LinkedClient linked;
        struct Row {
            const char* name;
            Codec codec;
            bool grayscale;
            std::vector<std::int32_t> selection;
            std::vector<std::string> files;
        };
        // Raw rows expect .png names. The last row selects camera 1 twice and expects a single
        // file, since both pictures share one name.
        const std::vector<Row> rows{
            {"jpg", Sorn::Settings::CaptureImage::jpg, false, {0, 1}, {"image-0.jpg", "image-1.jpg"}},
            {"png", Sorn::Settings::CaptureImage::png, false, {1}, {"image-1.png"}},
            {"bmp grey", Sorn::Settings::CaptureImage::bmp, true, {0}, {"image-0.bmp"}},
            {"raw colour", Sorn::Settings::CaptureImage::raw, false, {0, 1}, {"image-0.png", "image-1.png"}},
            {"raw grey", Sorn::Settings::CaptureImage::raw, true, {1}, {"image-1.png"}},
            {"one camera twice", Sorn::Settings::CaptureImage::png, false, {1, 1}, {"image-1.png"}},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            TemporaryDirectory directory;
            // Neither level of this path is created here, so CaptureImage has to make both.
            const auto folder = directory / "captures/nested";
            Sorn::Settings::CaptureImage capture;
            capture.selection = row.selection;
            capture.codec = row.codec;
            capture.grayscale = row.grayscale;
            linked.client.CaptureImage(capture, folder);

            // The whole list is compared, so a surplus file fails as well as a missing one.
            ASSERT_EQ(Files(folder), row.files);
            for (const auto camera : row.selection) {
                const auto extension = row.codec == Sorn::Settings::CaptureImage::jpg   ? ".jpg"
                                       : row.codec == Sorn::Settings::CaptureImage::bmp ? ".bmp"
                                                                                        : ".png";
                // IMREAD_UNCHANGED keeps the stored channel count. The default flag would turn a
                // grey file into three channels, and the type check in LargestDifference could not
                // tell whether the file was grey.
                const auto written = cv::imread(folder + "/image-" + std::to_string(camera) + extension,
                                                cv::IMREAD_UNCHANGED);
                const double tolerance = row.codec == Sorn::Settings::CaptureImage::jpg ? 40 : 0;
                EXPECT_LE(LargestDifference(written, CapturePicture(camera, row.grayscale)), tolerance)
                    << "camera " << camera;
            }
        }
    });
}

TEST(ClientImagesTest, DepthMapPrintsTheCameraMatrixAndWritesBothPicturesIntoTheWorkingDirectory) {
    InPrivateNetwork([] {
        LinkedClient linked;
        TemporaryDirectory directory;
        std::string printed;
        {
            WorkingDirectory working(directory.Path());
            StreamCapture output(std::cout);
            linked.client.DepthMap();
            printed = output.Text();
        }
        // The matrix is printed row by row: 16 and 12 end the first two rows, so a transposed
        // matrix would give another text.
        EXPECT_EQ(printed, "Camera Matrix:\n[600.0,0.0,16.0,0.0,600.0,12.0,0.0,0.0,1.0]\n");
        EXPECT_EQ(Files(directory.Path()), (std::vector<std::string>{"depthMap.png", "texture.png"}));
        cv::Mat expectedDepth;
        // convertTo scales, rounds and saturates to 8 bits: a depth of 100 becomes 51, and depths
        // of 500 and more end at 255.
        DepthPicture().convertTo(expectedDepth, CV_8U, 0.51, 0);
        EXPECT_EQ(LargestDifference(cv::imread(directory / "depthMap.png", cv::IMREAD_UNCHANGED), expectedDepth), 0);
        EXPECT_EQ(LargestDifference(cv::imread(directory / "texture.png", cv::IMREAD_UNCHANGED), TexturePicture()), 0);
    });
}

// Replies that announce more than they hold: the client refuses each before reading past the
// bytes that came, and writes nothing from it.
TEST(ClientImagesTest, RepliesShorterThanTheirHeadersAreRefused) {
    InPrivateNetwork([] {
        LinkedClient linked;
        auto& client = linked.client;
        TemporaryDirectory directory;

        {
            SCOPED_TRACE("a raw video frame short of its last rows");
            VideoRun video(client, "RAW", 200);
            VideoPair pair;
            // The cut holds for the whole run, so colour and grey are both tried on short frames.
            EXPECT_FALSE(video.Next(pair, false));
            EXPECT_FALSE(video.Next(pair, true));
        }
        {
            SCOPED_TRACE("a raw capture short of its last rows");
            client.Call("DeviceScript", {{"captureCut", 200}});
            Sorn::Settings::CaptureImage capture;
            capture.codec = Sorn::Settings::CaptureImage::raw;
            const auto message = ThrownMessage([&] { client.CaptureImage(capture, directory / "captures"); });
            EXPECT_NE(message.find("An image buffer holds"), std::string::npos) << message;
            // Files throws on a missing folder, so this line also expects the folder to be there
            // after the refusal.
            EXPECT_TRUE(Files(directory / "captures").empty());
        }
        {
            SCOPED_TRACE("a depth map with 8 matrix entries");
            client.Call("DeviceScript", {{"matrixSize", 8}});
            // DepthMap writes into the working directory, and the relative paths checked below
            // resolve there too while this object lives.
            WorkingDirectory working(directory.Path());
            StreamCapture output(std::cout);
            EXPECT_EQ(ThrownMessage([&] { client.DepthMap(); }),
                      "The depth map's camera matrix has 8 elements instead of 9.");
            // Nothing may be printed, so the element count has to be checked before the matrix is
            // written out.
            EXPECT_EQ(output.Text(), "");
            EXPECT_FALSE(std::filesystem::exists("depthMap.png"));
            EXPECT_FALSE(std::filesystem::exists("texture.png"));
        }
    });
}

} // namespace
} // namespace Kor::Testing
