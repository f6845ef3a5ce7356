/*
 * Fixes the byte layout of the observation and object record files and how reading treats odd
 * input. Both kinds of record take 56 bytes and follow one another without a header, so the number
 * of records comes from the file size alone. The tests write records, inspect or alter the raw
 * bytes, then read them back. A read replaces the whole list when it succeeds and leaves it alone
 * when it fails.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "Kor/Calibration/Object.h"
#include "Kor/Calibration/Observation.h"
#include "Kor/Core/Exception.h"
#include "Support/TemporaryDirectory.h"

namespace {

using namespace Kor::Calibration;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::WriteFileBytes;

// Takes ints so that values above 127, such as 0xFF, can be listed without a narrowing error.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (const int v : values) {
        bytes += static_cast<char>(v);
    }
    return bytes;
}

// Copies the double in the machine's own byte order, which equals the file's order on a
// little-endian machine.
std::string DoubleBytes(double value) {
    std::string bytes(sizeof value, '\0');
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

TEST(CalibrationRecords, ObservationFileIsTheFixedLittleEndianLayout) {
    TemporaryDirectory directory;
    const Observation observation(1, 400, 7, cv::Point2f(10.5f, 20.5f), cv::Point3f(22, 44, 0));
    WriteObservations(directory / "Observations.bin", {observation, Observation()});
    // Each record is three 4-byte integers, 4 bytes of padding and five doubles: 12 + 4 + 40 = 56
    // bytes. The focus 400 is 0x190, hence the bytes 0x90, 1. A default observation has -1 in all
    // three indexes and zero points.
    const std::string expected =
        Bytes({1, 0, 0, 0, 0x90, 1, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}) + DoubleBytes(10.5) + DoubleBytes(20.5) +
        DoubleBytes(22) + DoubleBytes(44) + DoubleBytes(0) +
        Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}) +
        std::string(40, '\0');
    // Padding is written as zeros, so the same records always give the same bytes.
    EXPECT_EQ(ReadFileBytes(directory.Path() / "Observations.bin"), expected);

    std::vector<Observation> read;
    ReadObservations(directory / "Observations.bin", read);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].camera, 1);
    EXPECT_EQ(read[0].focus, 400);
    EXPECT_EQ(read[0].object, 7);
    // The float inputs 10.5 and 20.5 are exact in binary, so widening them to double allows an
    // exact comparison.
    EXPECT_EQ(read[0].imagePoint, cv::Vec2d(10.5, 20.5));
    EXPECT_EQ(read[0].objectPoint, cv::Vec3d(22, 44, 0));
    EXPECT_EQ(read[1].camera, -1);
}

TEST(CalibrationRecords, ObjectFileKeepsPosesAndReadsAnyFoundByteSafely) {
    TemporaryDirectory directory;
    Object object;
    object.rotation = {0.5, -0.25, 1};
    object.translation = {1, 2, 3};
    object.found = true;
    WriteObjects(directory / "Objects.bin", {object, Object()});
    std::string bytes = ReadFileBytes(directory.Path() / "Objects.bin");
    // Six doubles fill bytes 0 to 47, the found byte sits at 48 and seven bytes of padding
    // complete the 56. Two records make 112.
    ASSERT_EQ(bytes.size(), 112u);
    EXPECT_EQ(bytes.substr(0, 8), DoubleBytes(0.5));
    EXPECT_EQ(bytes.substr(40, 8), DoubleBytes(3));
    EXPECT_EQ(bytes.substr(48, 8), Bytes({1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bytes.substr(56), std::string(56, '\0'));

    // Another program may leave any byte there: padding is ignored and a found byte of 2 is found.
    bytes[48] = 2;
    bytes[50] = 0x55;
    WriteFileBytes(directory.Path() / "Objects.bin", bytes);
    std::vector<Object> read;
    ReadObjects(directory / "Objects.bin", read);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_TRUE(read[0].found);
    EXPECT_FALSE(read[1].found);
    EXPECT_EQ(read[0].rotation, object.rotation);
    EXPECT_EQ(read[0].translation, object.translation);
    // Writing the list again turns the found byte back into 1 and the padding into zeros, whatever
    // the file held before.
    WriteObjects(directory / "Again.bin", read);
    EXPECT_EQ(ReadFileBytes(directory.Path() / "Again.bin").substr(48, 8), Bytes({1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(CalibrationRecords, EmptyListsAndUntaggedFiles) {
    TemporaryDirectory directory;
    WriteObservations(directory / "empty.bin", {});
    EXPECT_EQ(ReadFileBytes(directory.Path() / "empty.bin"), "");
    // The list starts with three entries to show that reading an empty file clears it.
    std::vector<Observation> observations(3);
    ReadObservations(directory / "empty.bin", observations);
    EXPECT_TRUE(observations.empty());

    // A record file carries no type tag: 56 bytes are 56 bytes.
    WriteObservations(directory / "observations.bin", {Observation(), Observation()});
    std::vector<Object> objects;
    ReadObjects(directory / "observations.bin", objects);
    EXPECT_EQ(objects.size(), 2u);
}

TEST(CalibrationRecords, AFailedReadLeavesTheListAsItWas) {
    TemporaryDirectory directory;
    // 100 bytes hold one whole record of 56 and a remainder of 44, so the size check fails for
    // both record types.
    WriteFileBytes(directory.Path() / "short.bin", std::string(100, '\0'));
    std::vector<Observation> observations(1, Observation(2, 3, 4, {}, {}));
    std::vector<Object> objects(2);
    // The lambdas have different types, and wrapping each in std::function lets one loop run both.
    for (const auto& read : {std::function<void()>([&] { ReadObservations(directory / "short.bin", observations); }),
                             std::function<void()>([&] { ReadObjects(directory / "short.bin", objects); })}) {
        try {
            read();
            ADD_FAILURE();
        } catch (const Kor::Exception& error) {
            EXPECT_EQ(error.Message(), "Assertion failed: (vectorSize * sizeof(T)) == fileSize");
        }
    }
    ASSERT_EQ(observations.size(), 1u);
    EXPECT_EQ(observations[0].camera, 2);
    EXPECT_EQ(objects.size(), 2u);

    const std::string missing = directory / "missing.bin";
    try {
        ReadObjects(missing, objects);
        ADD_FAILURE();
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(), "Cannot open " + missing + " : No such file or directory.");
    }
    EXPECT_EQ(objects.size(), 2u);
    // The parent folders do not exist, and writing throws instead of creating them.
    const std::string unwritable = directory / "no/such/folder/Objects.bin";
    EXPECT_THROW(WriteObjects(unwritable, objects), Kor::Exception);
}

} // namespace
