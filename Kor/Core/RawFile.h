#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Kor {

namespace FileSystem {
class AtomicFile;
class FolderHandle;
} // namespace FileSystem

// Raw vector and matrix files carry no checksum, and their lengths come from files that other
// programs may have written (imported data sets). Nothing larger than this is ever read into
// memory, so a sparse or damaged file cannot make the process allocate without bound.
constexpr std::uint64_t maximumRawFileSize = std::uint64_t{4} << 30;

namespace Internal {

// Writes a raw file beside its target and renames it over the target on Commit, so a failure
// keeps the old file. The callers' own error texts are kept: each message function gets the
// operating system's error number.
class RawFileWriter {
public:
    using Message = std::function<std::string(int error)>;

    RawFileWriter(const std::string& path, const Message& openFailure, Message writeFailure);
    // The file of that name in the folder held open, written and renamed there (see AtomicFile).
    RawFileWriter(const FileSystem::FolderHandle& folder, const std::string& name, const Message& openFailure,
                  Message writeFailure);
    ~RawFileWriter();
    RawFileWriter(const RawFileWriter&) = delete;
    RawFileWriter& operator=(const RawFileWriter&) = delete;

    void Write(const void* data, std::size_t size);
    void Commit();

private:
    std::unique_ptr<FileSystem::AtomicFile> m_file;
    Message m_writeFailure;
};

// Length of a stream from its current position to its end; the position is restored.
std::uint64_t RemainingStreamLength(std::istream& stream);

// The C library's text for an error number.
std::string ErrorText(int error);

} // namespace Internal
} // namespace Kor
