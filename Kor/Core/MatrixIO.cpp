/*
 * Stores matrices as a 12-byte header followed by bare rows, loads them back, and compares two
 * matrices byte for byte. Reading trusts no count in the header until the total size computed from
 * it equals the length of the file; only then is the matrix allocated and filled. All three
 * operations go row by row, because the rows of a cv::Mat need not adjoin in memory.
 */
#include "Kor/Core/MatrixIO.h"

#include <cstdint>
#include <cstring>
#include <fstream>

#include "Kor/Core/Exception.h"
#include "Kor/Core/RawFile.h"

namespace Kor {

namespace {

// The bits of an OpenCV type code that hold depth and channel count. A stored type with other bits
// set is rejected on reading.
constexpr int typeMask = 0xfff;
constexpr std::uint64_t headerSize = 12;

// Copied to and from the file as raw bytes, so field order and sizes are the file format. The
// assertion below rules out padding.
struct Header {
    std::int32_t rows;
    std::int32_t cols;
    std::int32_t type;
};
static_assert(sizeof(Header) == headerSize);

// Bytes of the rows that the header announces, or false when the count does not fit 64 bits.
bool DataSize(const Header& header, std::uint64_t& size) {
    // The caller has already rejected negative counts, which the casts would turn into huge ones.
    // The result includes the header: 2 rows of 3 elements of 3 bytes give 18 + 12 = 30.
    const std::uint64_t elementSize = CV_ELEM_SIZE(header.type);
    std::uint64_t elements = 0;
    return !__builtin_mul_overflow(static_cast<std::uint64_t>(header.rows),
                                   static_cast<std::uint64_t>(header.cols), &elements) &&
           !__builtin_mul_overflow(elements, elementSize, &size) &&
           !__builtin_add_overflow(size, headerSize, &size);
}

} // namespace

void WriteBinary(const std::string& path, const cv::Mat& matrix) {
    // OpenCV sets rows and cols to -1 above two dimensions, so such a matrix has no valid header.
    if (matrix.dims > 2) {
        KOR_THROW("Cannot write a matrix of " + std::to_string(matrix.dims) +
                  " dimensions to " + path + ".  Only two dimensions are supported.");
    }
    Internal::RawFileWriter file(
        path, [&path](int) { return "Cannot open " + path + " for writing."; },
        [&path](int error) {
            return "Cannot write to " + path + ": " + Internal::ErrorText(error) + ".";
        });
    const Header header{matrix.rows, matrix.cols, matrix.type() & typeMask};
    file.Write(&header, sizeof header);
    const std::size_t rowSize = static_cast<std::size_t>(matrix.cols) * matrix.elemSize();
    for (int row = 0; row < matrix.rows && rowSize > 0; ++row) {
        file.Write(matrix.ptr(row), rowSize);
    }
    // Reached only when every write succeeded, since a failure throws before it.
    file.Commit();
}

cv::Mat ReadBinary(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream.is_open()) {
        KOR_THROW("Cannot open " + path + " for reading.");
    }
    Header header{};
    stream.read(reinterpret_cast<char*>(&header), sizeof header);
    if (!stream || header.rows < 0 || header.cols < 0 || header.type < 0 ||
        header.type > typeMask) {
        KOR_THROW("Invalid header.");
    }
    std::uint64_t expected = 0;
    if (!DataSize(header, expected)) {
        KOR_THROW("Invalid header.");
    }
    // The header is already consumed, so its 12 bytes are added back to what remains.
    const std::uint64_t actual = headerSize + Internal::RemainingStreamLength(stream);
    if (expected != actual) {
        KOR_THROW("Expected " + std::to_string(expected) + " bytes.  Got " + std::to_string(actual));
    }
    if (actual > maximumRawFileSize) {
        KOR_THROW("Cannot read the matrix file " + path + " of " + std::to_string(actual) +
                  " bytes.  The limit is " + std::to_string(maximumRawFileSize) + " bytes.");
    }
    cv::Mat matrix(header.rows, header.cols, header.type);
    const std::streamsize rowSize = static_cast<std::streamsize>(matrix.cols * matrix.elemSize());
    for (int row = 0; row < matrix.rows && rowSize > 0; ++row) {
        if (!stream.read(reinterpret_cast<char*>(matrix.ptr(row)), rowSize)) {
            // Cut short since its length was measured: no call of the system failed.
            KOR_THROW("Cannot read from " + path + ": " +
                      (stream.bad() ? Internal::ErrorText(errno) : std::string("The file ended early")) + ".");
        }
    }
    return matrix;
}

bool CompareMat(const cv::Mat& a, const cv::Mat& b) {
    if (a.rows != b.rows || a.cols != b.cols) {
        return false;
    }
    if ((a.type() & typeMask) != (b.type() & typeMask)) {
        return false;
    }
    if (a.data == b.data) {
        return true;
    }
    const std::size_t rowSize = static_cast<std::size_t>(a.cols) * a.elemSize();
    // Bytes between the rows of a submatrix are not elements and must not take part. Matrices
    // without elements are equal once size and type agree.
    for (int row = 0; row < a.rows && rowSize > 0; ++row) {
        if (std::memcmp(a.ptr(row), b.ptr(row), rowSize) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace Kor
