/*
 * Wraps an atomic file so that its exceptions are replaced by texts the caller supplies, and
 * measures what is left of an input stream. A writer opens its file on construction, takes any
 * number of writes and needs a final Commit.
 */
#include "Kor/Core/RawFile.h"

#include <cerrno>
#include <cstring>
#include <istream>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSystem.h"

namespace Kor::Internal {

RawFileWriter::RawFileWriter(const std::string& path, const Message& openFailure, Message writeFailure)
    : m_writeFailure(std::move(writeFailure)) {
    try {
        m_file = std::make_unique<FileSystem::AtomicFile>(path);
    } catch (const Exception&) {
        // The message for opening is needed only during construction, so unlike the one for
        // writing it is not stored.
        KOR_THROW(openFailure(errno));
    }
}

RawFileWriter::RawFileWriter(const FileSystem::FolderHandle& folder, const std::string& name,
                             const Message& openFailure, Message writeFailure)
    : m_writeFailure(std::move(writeFailure)) {
    try {
        m_file = std::make_unique<FileSystem::AtomicFile>(folder, name);
    } catch (const Exception&) {
        KOR_THROW(openFailure(errno));
    }
}

// Defined here because destroying the unique_ptr needs the complete AtomicFile, which the header
// only declares.
RawFileWriter::~RawFileWriter() = default;

void RawFileWriter::Write(const void* data, std::size_t size) {
    try {
        m_file->Write(data, size);
    } catch (const Exception&) {
        KOR_THROW(m_writeFailure(errno));
    }
}

void RawFileWriter::Commit() {
    try {
        m_file->Commit();
    } catch (const Exception&) {
        KOR_THROW(m_writeFailure(errno));
    }
}

std::uint64_t RemainingStreamLength(std::istream& stream) {
    const std::istream::pos_type start = stream.tellg();
    stream.seekg(0, std::ios::end);
    const std::istream::pos_type end = stream.tellg();
    stream.seekg(start);
    // One test covers all the calls above: tellg gives -1 on failure, and a failed seek leaves the
    // stream in a failed state. From position 16 in 100 bytes the result is 84.
    if (start < 0 || end < start || !stream) {
        KOR_THROW("Cannot read input stream: " + ErrorText(errno) + ".");
    }
    return static_cast<std::uint64_t>(end - start);
}

std::string ErrorText(int error) {
    return std::strerror(error);
}

} // namespace Kor::Internal
