/*
 * Checks that Kor::WriteVector and Kor::ReadVector keep a vector as its raw memory with no header,
 * so that the file size alone tells the number of records. The tests write into temporary folders
 * and compare bytes, or catch the thrown text with ThrownMessage and compare it whole. Some
 * refused reads go into a vector that already holds a record, which shows whether the failure
 * touched it. The stream form is driven with string streams and with a buffer that holds back part
 * of its bytes.
 */
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/VectorIO.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Testing::ThrownMessage;

// Same layout as the calibration card-pose and corner records that calibration keeps in raw
// vector files; the files written by one build must read back in another.
struct CardPose {
    double rotation[3];
    double translation[3];
    bool determined;
};
struct Corner {
    std::int32_t camera;
    std::int32_t focus;
    std::int32_t object;
    double image[2];
    double card[3];
};
// Six doubles fill 48 bytes, the flag stands at 48, and seven bytes of padding round the record up
// to 56.
static_assert(sizeof(CardPose) == 56 && offsetof(CardPose, determined) == 48);
// Three 4-byte integers end at byte 12, so 4 bytes of padding put image at 16; its 16 bytes put
// card at 32, and 24 more end the record at 56.
static_assert(sizeof(Corner) == 56 && offsetof(Corner, object) == 8 && offsetof(Corner, image) == 16 &&
              offsetof(Corner, card) == 32);

TEST(VectorIO, RecordsRoundTripWithTheirExactBytes) {
    Kor::Testing::TemporaryDirectory directory;
    std::vector<Corner> corners(3);
    // The padding in each record is written and compared like the rest, so the memory starts from
    // known bytes.
    std::memset(corners.data(), 0, corners.size() * sizeof(Corner));
    for (int i = 0; i < 3; ++i) {
        corners[i] = {i, 100 + i, -1, {1.5 * i, -2.25}, {0.1, 0.2, 1e300}};
    }
    const std::string path = directory / "Observations.bin";
    Kor::WriteVector(path, corners);
    ASSERT_EQ(std::filesystem::file_size(path), 3 * 56u);
    const std::string bytes = Kor::Testing::ReadFileBytes(path);
    EXPECT_EQ(0, std::memcmp(bytes.data(), corners.data(), bytes.size()));

    // Seven elements to begin with: reading three records has to shrink the vector, not only fill
    // it.
    std::vector<Corner> read(7);
    Kor::ReadVector(path, read);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(0, std::memcmp(read.data(), corners.data(), bytes.size()));

    std::vector<CardPose> poses{{{1, 2, 3}, {4, 5, 6}, true}, {}};
    Kor::WriteVector(directory / "Objects.bin", poses);
    std::vector<CardPose> readPoses;
    Kor::ReadVector(directory / "Objects.bin", readPoses);
    ASSERT_EQ(readPoses.size(), 2u);
    EXPECT_TRUE(readPoses[0].determined);
    EXPECT_EQ(readPoses[0].translation[2], 6.0);
    EXPECT_FALSE(readPoses[1].determined);
}

TEST(VectorIO, EmptyVectorIsAnEmptyFile) {
    Kor::Testing::TemporaryDirectory directory;
    Kor::WriteVector(directory / "empty.bin", std::vector<float>{});
    EXPECT_EQ(std::filesystem::file_size(directory / "empty.bin"), 0u);
    // Holds a value beforehand, so an empty result can only come from the read.
    std::vector<float> values{1.0f};
    Kor::ReadVector(directory / "empty.bin", values);
    EXPECT_TRUE(values.empty());
}

TEST(VectorIO, LengthNotAWholeNumberOfRecordsLeavesTheVectorUnchanged) {
    Kor::Testing::TemporaryDirectory directory;
    // One byte more than a 56-byte record: 57 / 56 gives 1, and 1 * 56 is not 57, which is the
    // comparison named in the message.
    Kor::Testing::WriteFileBytes(directory / "57.bin", std::string(57, '\x01'));
    std::vector<Corner> corners(1);
    corners[0].camera = 42;
    EXPECT_EQ(ThrownMessage([&] { Kor::ReadVector(directory / "57.bin", corners); }),
              "Assertion failed: (vectorSize * sizeof(T)) == fileSize");
    ASSERT_EQ(corners.size(), 1u);
    EXPECT_EQ(corners[0].camera, 42);

    // 112 is 2 * 56, so this read succeeds and replaces the record that the refused read left in
    // place.
    Kor::Testing::WriteFileBytes(directory / "112.bin", std::string(112, '\0'));
    Kor::ReadVector(directory / "112.bin", corners);
    EXPECT_EQ(corners.size(), 2u);
}

TEST(VectorIO, FailuresNameThePathAndTheSystemError) {
    Kor::Testing::TemporaryDirectory directory;
    const std::string missing = directory / "no/such/dir/x.bin";
    EXPECT_EQ(ThrownMessage([&] { Kor::WriteVector(missing, std::vector<int>{1}); }),
              "Cannot open " + missing + " : No such file or directory.");
    std::vector<int> values;
    EXPECT_EQ(ThrownMessage([&] { Kor::ReadVector(missing, values); }),
              "Cannot open " + missing + " : No such file or directory.");
}

TEST(VectorIO, SparseHugeFileIsRefusedWithoutAllocating) {
    Kor::Testing::TemporaryDirectory directory;
    const std::string path = directory / "sparse.bin";
    Kor::Testing::WriteFileBytes(path, "");
    // 56 GiB: a whole number of records, so only the size limit can refuse it.
    std::filesystem::resize_file(path, std::uint64_t{56} << 30);
    std::vector<Corner> corners(1);
    const std::string message = ThrownMessage([&] { Kor::ReadVector(path, corners); });
    EXPECT_EQ(message, "Cannot read a vector of 60129542144 bytes.  The limit is 4294967296 bytes.");
    EXPECT_EQ(corners.size(), 1u);
}

TEST(VectorIO, StreamFormReadsFromThePositionToTheEnd) {
    std::vector<float> values{1.0f, -0.0f, 3.5f};
    // Two leading bytes that are no part of the data; the read has to start after them, at
    // position 2.
    std::string bytes = "xx";
    bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
    std::istringstream stream(bytes);
    stream.seekg(2);
    std::vector<float> read;
    Kor::ReadVector(stream, read);
    ASSERT_EQ(read.size(), 3u);
    // Comparing bytes tells -0.0f from 0.0f, which == would not.
    EXPECT_EQ(0, std::memcmp(read.data(), values.data(), 12));

    std::istringstream odd(std::string(57, 'a'));
    std::vector<Corner> corners;
    EXPECT_EQ(ThrownMessage([&] { Kor::ReadVector(odd, corners); }),
              "Assertion failed: (vectorSize * sizeof(T)) == fileSize");
}

} // namespace

namespace {

// A stream that yields fewer bytes than its length, as a file cut short by another program after
// its length was measured.
class ShortStream : public std::stringbuf {
public:
    // Seeking is not overridden, so the buffer still measures as long as its string, while both
    // ways of reading stop at m_yielded.
    ShortStream(const std::string& bytes, std::streamsize yielded) : std::stringbuf(bytes), m_yielded(yielded) {}

protected:
    // gptr() - eback() is the number of bytes already read. The result is held at zero, as a
    // position moved beyond m_yielded would otherwise give a negative count.
    std::streamsize Left() const { return std::max<std::streamsize>(m_yielded - (gptr() - eback()), 0); }
    int_type underflow() override { return Left() == 0 ? traits_type::eof() : std::stringbuf::underflow(); }
    std::streamsize xsgetn(char* bytes, std::streamsize count) override {
        return std::stringbuf::xsgetn(bytes, std::min(count, Left()));
    }

private:
    std::streamsize m_yielded;
};

// No call of the system failed, so its last error number tells nothing: the message names the
// early end instead of "Success".
TEST(VectorIO, AStreamThatEndsEarlySaysSo) {
    // Sixteen bytes promise four floats, but only two of them can be read.
    ShortStream buffer(std::string(16, '\x01'), 8);
    std::istream stream(&buffer);
    std::vector<float> values;
    // Cleared so that no error number left by an earlier call can shape the message.
    errno = 0;
    EXPECT_EQ(ThrownMessage([&] { Kor::ReadVector(stream, values); }),
              "Cannot read input stream: The stream ended early.");
}

} // namespace
