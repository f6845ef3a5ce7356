/*
 * Writes lists of removed vertices and triangles to a binary file and reads them back with full
 * checking. The file is a record count followed by nine arrays per record, each a 32-bit count and
 * then its elements as they lie in memory, without byte order conversion. WriteRecords and
 * ReadRecords therefore have to name the arrays in the same order. On reading, counts are held
 * against the bytes left, array lengths against the index runs, and the end of the file against
 * the last record, before the caller's vector is replaced.
 */
#include "Kor/Geometry/RemovedElements.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/UniqueDescriptor.h"

namespace Kor::Geometry {

static_assert(sizeof(IndexRun) == 8, "A run is stored as two 32-bit numbers.");
static_assert(sizeof(Eigen::Vector3d) == 24 && sizeof(Eigen::Vector3i) == 12 && sizeof(Eigen::Vector2d) == 16 &&
                  sizeof(cv::Vec2f) == 8,
              "Records are stored in their in-memory form.");

bool operator==(const IndexRun& a, const IndexRun& b) { return a.first == b.first && a.count == b.count; }

// Summed in 64 bits, since the counts of many runs together may exceed 32.
std::int64_t IndexCount(const std::vector<IndexRun>& runs) {
    std::int64_t count = 0;
    for (const auto& run : runs) {
        count += run.count;
    }
    return count;
}

namespace {

void CheckRuns(const std::vector<IndexRun>& runs, const char* what) {
    std::int64_t end = 0;
    for (const auto& run : runs) {
        // end is one past the previous run. Runs may touch but not overlap: {0, 3} then {3, 2}
        // passes, {0, 3} then {2, 1} is refused because 2 < 3. Starting from 0 also refuses a
        // negative first index.
        if (run.first < end || run.count <= 0) {
            KOR_THROW(std::string("The removed elements are not valid.  The ") + what +
                      " runs are not ascending, disjoint and positive.");
        }
        // Added in 64 bits so that the sum cannot overflow before it is tested: first 2147483647
        // with count 1 gives 2147483648 and is refused.
        end = static_cast<std::int64_t>(run.first) + run.count;
        if (end > std::numeric_limits<std::int32_t>::max()) {
            KOR_THROW(std::string("The removed elements are not valid.  The ") + what + " runs exceed the index range.");
        }
    }
}

template <typename T>
void CheckLength(const std::vector<T>& array, std::int64_t expected, bool optional, const char* what) {
    const auto length = static_cast<std::int64_t>(array.size());
    // An optional array is either complete or absent altogether; a partly filled one is refused.
    if (length != expected && !(optional && length == 0)) {
        KOR_THROW(std::string("The removed elements are not valid.  The ") + what + " do not match their runs.");
    }
}

template <typename T>
bool ArraysEqual(const std::vector<T>& a, const std::vector<T>& b) {
    // Compares bytes, not numbers: a NaN equals the same NaN, while 0.0 and -0.0 differ. The test
    // for empty arrays keeps null pointers away from memcmp.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Reads raw arrays and refuses any count that the rest of the file cannot hold, so a damaged
// file never sizes an allocation.
class RecordReader {
public:
    // The file open for reading, or not open with errno set.
    RecordReader(const std::string& path, UniqueDescriptor file) : m_path(path), m_file(std::move(file)) {
        struct stat status {};
        // fstat runs just when the descriptor is open, so errno belongs to whichever of the two
        // calls failed.
        if (!m_file.IsOpen() || fstat(m_file.Get(), &status) != 0) {
            KOR_THROW("Cannot read from " + path + ": " + std::strerror(errno) + ".");
        }
        // st_size tells the number of readable bytes for a regular file, and the checks on counts
        // rest on it.
        if (!S_ISREG(status.st_mode)) {
            KOR_THROW(FileSystem::NotAFileToReadFrom(path, status.st_mode));
        }
        m_remaining = static_cast<std::uint64_t>(status.st_size);
    }

    // Reads a count and refuses it when that many items of the given minimum size cannot follow.
    // With 40 bytes left and 24 bytes each, a count of 2 needs 48 and fails. The product is formed
    // in 64 bits, which a 32-bit count and the small sizes used here cannot overflow.
    std::uint32_t Count(std::uint64_t minimumBytesEach) {
        std::uint32_t count = 0;
        Read(&count, sizeof count);
        if (static_cast<std::uint64_t>(count) * minimumBytesEach > m_remaining) {
            Fail("The file ends early");
        }
        return count;
    }

    template <typename T>
    void Array(std::vector<T>& array) {
        // Count has already compared the size with the bytes left, so the allocation is bounded by
        // the file's length.
        array.resize(Count(sizeof(T)));
        Read(array.data(), array.size() * sizeof(T));
    }

    // Bytes after the last record mean the file is not what it claims to be.
    void Finish() const {
        if (m_remaining != 0) {
            Fail("The file holds more than its records");
        }
    }

    [[noreturn]] void Fail(const std::string& reason) const {
        KOR_THROW("Cannot read from " + m_path + ": " + reason + ".");
    }

private:
    // Reads exactly size bytes or throws. A single read may deliver less than asked for or be
    // interrupted by a signal, hence the loop. A result of 0 here means that the file became
    // shorter after its size was taken.
    void Read(void* target, std::uint64_t size) {
        if (size > m_remaining) {
            Fail("The file ends early");
        }
        if (size == 0) {
            return;
        }
        auto* bytes = static_cast<char*>(target);
        for (std::uint64_t done = 0; done < size;) {
            const ssize_t got = read(m_file.Get(), bytes + done, static_cast<std::size_t>(size - done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                Fail(got == 0 ? "The file ends early" : std::strerror(errno));
            }
            done += static_cast<std::uint64_t>(got);
        }
        m_remaining -= size;
    }

    std::string m_path;
    UniqueDescriptor m_file;
    std::uint64_t m_remaining = 0;
};

template <typename T>
void WriteArray(FileSystem::AtomicFile& file, const std::string& path, const std::vector<T>& array) {
    // The count is stored in 32 bits; a larger one would wrap and make the rest of the file
    // unreadable.
    if (array.size() > std::numeric_limits<std::uint32_t>::max()) {
        KOR_THROW("Cannot write to " + path + ": The removed elements hold too many entries.");
    }
    const auto count = static_cast<std::uint32_t>(array.size());
    file.Write(&count, sizeof count);
    if (!array.empty()) {
        file.Write(array.data(), array.size() * sizeof(T));
    }
}

// The smallest possible record is nine empty arrays, that is nine counts of 4 bytes or 36 bytes.
// If 100 bytes follow the record count, it can be 2 at most.
constexpr std::uint64_t emptyRecordBytes = 9 * sizeof(std::uint32_t);

} // namespace

void RemovedElements::CheckRuns() const {
    // The qualifier is needed because the member of the same name hides the free function.
    Geometry::CheckRuns(vertices.indexes, "vertex");
    Geometry::CheckRuns(triangles.indexes, "triangle");
}

void RemovedElements::CheckConsistency() const {
    // Comes first, so that the sums below are taken over positive counts.
    CheckRuns();
    const std::int64_t k = IndexCount(vertices.indexes);
    const std::int64_t t = IndexCount(triangles.indexes);
    CheckLength(vertices.points, k, false, "vertex positions");
    CheckLength(vertices.normals, k, true, "vertex normals");
    CheckLength(vertices.colors, k, true, "vertex colors");
    CheckLength(vertices.uvs, k, true, "vertex texture coordinates");
    CheckLength(triangles.points, t, false, "triangles");
    CheckLength(triangles.normals, t, true, "triangle normals");
    // Texture coordinates are stored per corner: 2 triangles need 6 entries or none.
    CheckLength(triangles.uvs, 3 * t, true, "triangle texture coordinates");
}

bool operator==(const RemovedElements& a, const RemovedElements& b) {
    return a.vertices.indexes == b.vertices.indexes && ArraysEqual(a.vertices.points, b.vertices.points) &&
           ArraysEqual(a.vertices.normals, b.vertices.normals) && ArraysEqual(a.vertices.colors, b.vertices.colors) &&
           ArraysEqual(a.vertices.uvs, b.vertices.uvs) && a.triangles.indexes == b.triangles.indexes &&
           ArraysEqual(a.triangles.points, b.triangles.points) && ArraysEqual(a.triangles.normals, b.triangles.normals) &&
           ArraysEqual(a.triangles.uvs, b.triangles.uvs);
}

namespace {

void WriteRecords(FileSystem::AtomicFile& file, const std::string& path, const std::vector<RemovedElements>& removed) {
    const auto count = static_cast<std::uint32_t>(removed.size());
    file.Write(&count, sizeof count);
    for (const auto& record : removed) {
        WriteArray(file, path, record.vertices.indexes);
        WriteArray(file, path, record.vertices.points);
        WriteArray(file, path, record.vertices.normals);
        WriteArray(file, path, record.vertices.colors);
        WriteArray(file, path, record.vertices.uvs);
        WriteArray(file, path, record.triangles.indexes);
        WriteArray(file, path, record.triangles.points);
        WriteArray(file, path, record.triangles.normals);
        WriteArray(file, path, record.triangles.uvs);
    }
    // Reached when each array has been written; an exception before this point leaves the file
    // uncommitted.
    file.Commit();
}

} // namespace

void WriteRemovedElements(const std::string& path, const std::vector<RemovedElements>& removed) {
    FileSystem::AtomicFile file(path);
    WriteRecords(file, path, removed);
}

void WriteRemovedElements(const FileSystem::FolderHandle& folder, const std::string& name,
                          const std::vector<RemovedElements>& removed) {
    FileSystem::AtomicFile file(folder, name);
    WriteRecords(file, folder.PathOf(name), removed);
}

namespace {

void ReadRecords(RecordReader& reader, std::vector<RemovedElements>& removed) {
    // A record takes at least emptyRecordBytes, so a damaged count cannot create more records than
    // the file has room for.
    std::vector<RemovedElements> records(reader.Count(emptyRecordBytes));
    for (auto& record : records) {
        reader.Array(record.vertices.indexes);
        reader.Array(record.vertices.points);
        reader.Array(record.vertices.normals);
        reader.Array(record.vertices.colors);
        reader.Array(record.vertices.uvs);
        reader.Array(record.triangles.indexes);
        reader.Array(record.triangles.points);
        reader.Array(record.triangles.normals);
        reader.Array(record.triangles.uvs);
        try {
            record.CheckConsistency();
        } catch (const Exception& error) {
            // The last character of the message is its full stop, which is cut off because Fail
            // appends its own.
            reader.Fail(error.Message().substr(0, error.Message().size() - 1));
        }
    }
    reader.Finish();
    // Replaced after the last check, so a failed read leaves the caller's list as it was.
    removed = std::move(records);
}

// A named pipe, socket or device holds no record; it is named before it is opened, and a record
// is opened without waiting, so that one swapped in meanwhile is refused by the reader.
constexpr int recordReading = O_RDONLY | O_NONBLOCK | O_NOCTTY;

} // namespace

void ReadRemovedElements(const std::string& path, std::vector<RemovedElements>& removed) {
    FileSystem::RefuseSpecialToReadFrom(path);
    RecordReader reader(path, UniqueDescriptor(open(path.c_str(), recordReading | O_CLOEXEC)));
    ReadRecords(reader, removed);
}

void ReadRemovedElements(const FileSystem::FolderHandle& folder, const std::string& name,
                         std::vector<RemovedElements>& removed) {
    FileSystem::RefuseSpecialToReadFrom(folder, name);
    UniqueDescriptor file;
    // OpenFile's result is stored in errno because the reader's constructor takes the reason from
    // there when the descriptor is not open.
    errno = folder.OpenFile(name, recordReading, file);
    RecordReader reader(folder.PathOf(name), std::move(file));
    ReadRecords(reader, removed);
}

} // namespace Kor::Geometry
