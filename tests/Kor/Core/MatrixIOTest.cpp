/*
 * Checks that matrices written with WriteBinary come back from ReadBinary bit for bit, and that
 * unusable files and matrices are refused with exact messages. Files live in temporary
 * directories; several are built by hand from Header plus filler bytes, so the reader is also
 * tested apart from the writer. CompareMat judges the round trips and has its own test at the end.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/MatrixIO.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Testing::ThrownMessage;

// Gives the 12 bytes that start a matrix file: three 32-bit integers in the machine's own byte
// order, with no padding between them.
std::string Header(std::int32_t rows, std::int32_t cols, std::int32_t type) {
    const std::int32_t fields[] = {rows, cols, type};
    return std::string(reinterpret_cast<const char*>(fields), sizeof fields);
}

TEST(MatrixIO, FileHoldsHeaderAndRowsWithoutGaps) {
    Kor::Testing::TemporaryDirectory directory;
    cv::Mat matrix(2, 3, CV_8UC3);
    cv::randu(matrix, 0, 256);
    const std::string path = directory / "m.bin";
    Kor::WriteBinary(path, matrix);
    const std::string bytes = Kor::Testing::ReadFileBytes(path);
    // 12 header bytes plus 2 x 3 elements of 3 bytes make 30. The 16 expected below is the value
    // of CV_8UC3.
    ASSERT_EQ(bytes.size(), 30u);
    EXPECT_EQ(bytes.substr(0, 12), Header(2, 3, 16));
    EXPECT_EQ(0, std::memcmp(bytes.data() + 12, matrix.data, 18));
    const cv::Mat read = Kor::ReadBinary(path);
    EXPECT_TRUE(read.isContinuous());
    EXPECT_TRUE(Kor::CompareMat(read, matrix));

    // A view into a larger matrix is written without the parent's row gaps.
    cv::Mat large(10, 10, CV_32FC2);
    cv::randu(large, -1.0, 1.0);
    const cv::Mat view = large(cv::Rect(2, 3, 4, 3));
    Kor::WriteBinary(path, view);
    // The view has 3 rows of 4 elements, each two 4-byte floats: 96 bytes after the header, 108 in
    // all.
    EXPECT_EQ(std::filesystem::file_size(path), 12u + 12u * 8u);
    EXPECT_TRUE(Kor::CompareMat(Kor::ReadBinary(path), view));
}

TEST(MatrixIO, EmptyMatrixKeepsItsType) {
    Kor::Testing::TemporaryDirectory directory;
    // With no rows the header is the whole file, so the type can only come from there.
    Kor::Testing::WriteFileBytes(directory / "e.bin", Header(0, 5, CV_16UC2));
    const cv::Mat read = Kor::ReadBinary(directory / "e.bin");
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(read.type(), CV_16UC2);
}

TEST(MatrixIO, DamagedHeadersAreRefusedBeforeAllocation) {
    Kor::Testing::TemporaryDirectory directory;
    const std::string path = directory / "bad.bin";
    struct Case {
        std::string bytes;
        std::string message;
    };
    // Eleven bytes are one short of a header, and 0x1000 is the first value above OpenCV's 12 type
    // bits. The 19 and 17 filler bytes miss the 18 that a 2 x 3 matrix of type 16 needs by one
    // each way.
    const Case cases[] = {
        {std::string(11, '\0'), "Invalid header."},
        {Header(-1, 2, 0), "Invalid header."},
        {Header(2, -1, 0), "Invalid header."},
        {Header(2, 2, -1), "Invalid header."},
        {Header(1, 1, 0x1000), "Invalid header."},
        // 65535 x 65535 elements of 4096 bytes: refused by the length check, not allocated.
        {Header(65535, 65535, CV_64FC(512)), "Expected 17591649177612 bytes.  Got 12"},
        {Header(2, 3, 16) + std::string(19, 'x'), "Expected 30 bytes.  Got 31"},
        {Header(2, 3, 16) + std::string(17, 'x'), "Expected 30 bytes.  Got 29"},
        // A count whose byte size does not fit in 64 bits.
        {Header(2147483647, 2147483647, 0xfff), "Invalid header."},
    };
    for (const Case& c : cases) {
        Kor::Testing::WriteFileBytes(path, c.bytes);
        EXPECT_EQ(ThrownMessage([&] { Kor::ReadBinary(path); }), c.message) << c.message;
    }
    EXPECT_EQ(ThrownMessage([&] { Kor::ReadBinary(directory / "missing.bin"); }),
              "Cannot open " + (directory / "missing.bin") + " for reading.");
}

TEST(MatrixIO, SparseHugeFileWithAMatchingHeaderIsRefused) {
    Kor::Testing::TemporaryDirectory directory;
    const std::string path = directory / "sparse.bin";
    // 65536 x 65536 x 16 bytes: 64 GiB of data, a valid header and a matching length.
    Kor::Testing::WriteFileBytes(path, Header(65536, 65536, CV_64FC2));
    // The length agrees with the header, 2^36 + 12 = 68719476748 bytes, so only the separate limit
    // of 2^32 bytes can refuse it.
    std::filesystem::resize_file(path, 12 + (std::uint64_t{64} << 30));
    EXPECT_EQ(ThrownMessage([&] { Kor::ReadBinary(path); }),
              "Cannot read the matrix file " + path +
                  " of 68719476748 bytes.  The limit is 4294967296 bytes.");
}

TEST(MatrixIO, WriterRefusesWhatTheReaderCannotRead) {
    Kor::Testing::TemporaryDirectory directory;
    const int sizes[] = {2, 2, 2};
    const cv::Mat cube(3, sizes, CV_8UC1, cv::Scalar(0));
    EXPECT_EQ(ThrownMessage([&] { Kor::WriteBinary(directory / "c.bin", cube); }),
              "Cannot write a matrix of 3 dimensions to " + (directory / "c.bin") +
                  ".  Only two dimensions are supported.");
    // The refusal must come before the file is opened, or an empty file would be left behind.
    EXPECT_FALSE(std::filesystem::exists(directory / "c.bin"));
    EXPECT_EQ(ThrownMessage([&] { Kor::WriteBinary(directory / "no/dir.bin", cv::Mat()); }),
              "Cannot open " + (directory / "no/dir.bin") + " for writing.");
}

TEST(MatrixIO, CompareMatComparesSizeTypeAndBits) {
    const cv::Mat bytes2(2, 3, CV_8UC2, cv::Scalar(1, 1));
    // 257 is 0x0101, so both matrices hold the same twelve bytes in the same size and only the
    // type tells them apart.
    const cv::Mat shorts(2, 3, CV_16UC1, cv::Scalar(257));
    EXPECT_FALSE(Kor::CompareMat(bytes2, shorts));
    EXPECT_TRUE(Kor::CompareMat(bytes2, bytes2.clone()));
    EXPECT_TRUE(Kor::CompareMat(bytes2, bytes2));
    EXPECT_FALSE(Kor::CompareMat(bytes2, cv::Mat(3, 2, CV_8UC2, cv::Scalar(1, 1))));
    EXPECT_TRUE(Kor::CompareMat(cv::Mat(0, 0, CV_8U), cv::Mat(0, 0, CV_8U)));

    // The two zeros are equal as numbers but differ in the sign bit, while a NaN is unequal to
    // itself yet has the same bits in its clone. Comparing values instead of bits would get both
    // wrong.
    cv::Mat zero(1, 1, CV_64F, cv::Scalar(0.0));
    cv::Mat negativeZero(1, 1, CV_64F, cv::Scalar(-0.0));
    EXPECT_FALSE(Kor::CompareMat(zero, negativeZero));
    cv::Mat nan(1, 2, CV_32F, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_TRUE(Kor::CompareMat(nan, nan.clone()));

    cv::Mat changed = bytes2.clone();
    // This is the very last byte of the matrix, so a comparison that stops early would miss it.
    changed.at<cv::Vec2b>(1, 2)[1] = 2;
    EXPECT_FALSE(Kor::CompareMat(bytes2, changed));
}

} // namespace
