#pragma once

// Raw vector files: the records of a std::vector back to back, exactly as they lie in memory,
// with no header. The record count follows from the file length.

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <istream>
#include <string>
#include <type_traits>
#include <vector>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FolderHandle.h"
#include "Kor/Core/RawFile.h"

namespace Kor {

namespace Internal {

template <typename T>
void WriteRecords(RawFileWriter&& file, const std::vector<T>& records) {
    static_assert(std::is_trivially_copyable_v<T>, "Raw vector files hold trivially copyable records.");
    file.Write(records.data(), records.size() * sizeof(T));
    file.Commit();
}

inline RawFileWriter::Message VectorOpenFailure(const std::string& path) {
    return [path](int error) { return "Cannot open " + path + " : " + ErrorText(error) + "."; };
}

inline RawFileWriter::Message VectorWriteFailure() {
    return [](int error) { return "Cannot write to output stream: " + ErrorText(error) + "."; };
}

} // namespace Internal

template <typename T>
void WriteVector(const std::string& path, const std::vector<T>& records) {
    Internal::WriteRecords(
        Internal::RawFileWriter(path, Internal::VectorOpenFailure(path), Internal::VectorWriteFailure()), records);
}

// The same for the file of that name in the folder held open.
template <typename T>
void WriteVector(const FileSystem::FolderHandle& folder, const std::string& name, const std::vector<T>& records) {
    Internal::WriteRecords(Internal::RawFileWriter(folder, name, Internal::VectorOpenFailure(folder.PathOf(name)),
                                                   Internal::VectorWriteFailure()),
                           records);
}

// Reads the records from the stream's position to its end. The length is checked before the
// vector is touched, so a refused stream leaves the caller's records as they were.
template <typename T>
void ReadVector(std::istream& stream, std::vector<T>& records) {
    static_assert(std::is_trivially_copyable_v<T>, "Raw vector files hold trivially copyable records.");
    const std::uint64_t fileSize = Internal::RemainingStreamLength(stream);
    const std::uint64_t vectorSize = fileSize / sizeof(T);
    KOR_ASSERT((vectorSize * sizeof(T)) == fileSize);
    if (fileSize > maximumRawFileSize) {
        KOR_THROW("Cannot read a vector of " + std::to_string(fileSize) + " bytes.  The limit is " +
                  std::to_string(maximumRawFileSize) + " bytes.");
    }
    records.resize(static_cast<std::size_t>(vectorSize));
    stream.read(reinterpret_cast<char*>(records.data()), static_cast<std::streamsize>(fileSize));
    if (stream.fail() || stream.bad()) {
        // Cut short since its length was measured: no call of the system failed.
        KOR_THROW("Cannot read input stream: " +
                  (stream.bad() ? Internal::ErrorText(errno) : std::string("The stream ended early")) + ".");
    }
}

template <typename T>
void ReadVector(const std::string& path, std::vector<T>& records) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream.is_open()) {
        KOR_THROW("Cannot open " + path + " : " + Internal::ErrorText(errno) + ".");
    }
    ReadVector(stream, records);
}

} // namespace Kor
