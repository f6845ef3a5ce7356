#include "Kor/Core/Unzip.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSystem.h"

namespace fs = std::filesystem;

namespace Kor {

namespace {

constexpr unsigned readChunk = 65536;

// Whether path lies inside root once both are resolved as far as they exist, so that a symbolic
// link already present in the target folder cannot carry an entry elsewhere.
bool IsInside(const fs::path& root, const fs::path& path) {
    const fs::path resolvedRoot = fs::weakly_canonical(root);
    const fs::path resolved = fs::weakly_canonical(path);
    const auto [rootEnd, ignored] = std::mismatch(resolvedRoot.begin(), resolvedRoot.end(),
                                                  resolved.begin(), resolved.end());
    return rootEnd == resolvedRoot.end();
}

// minizip cannot open an archive whose end record is its first byte, which is exactly what an
// archive without entries is (ours and those of other tools).
bool IsEmptyArchive(const std::string& path) {
    constexpr std::size_t endRecordSize = 22;
    std::ifstream stream(path, std::ios::binary);
    char record[endRecordSize];
    if (!stream.read(record, endRecordSize)) {
        return false;
    }
    const std::size_t commentLength = static_cast<unsigned char>(record[20]) |
                                      static_cast<std::size_t>(static_cast<unsigned char>(record[21])) << 8;
    std::error_code error;
    return std::memcmp(record, "PK\x05\x06", 4) == 0 &&
           std::all_of(record + 4, record + 20, [](char byte) { return byte == 0; }) &&
           fs::file_size(path, error) == endRecordSize + commentLength && !error;
}

// One flush for all files of an archive instead of one per file, which would make extracting
// many small files several times slower.
void FlushFileSystem(const std::string& directory) {
    const int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0 || syncfs(descriptor) != 0) {
        const int error = errno;
        if (descriptor >= 0) {
            close(descriptor);
        }
        KOR_THROW("Cannot write to " + directory + ": " + std::strerror(error) + ".");
    }
    close(descriptor);
}

[[noreturn]] void RefuseEntry(const std::string& name, const std::string& reason) {
    KOR_THROW("Cannot extract the zip archive entry \"" + name + "\".  " + reason);
}

} // namespace

// ---- Unzip::File ----------------------------------------------------------------------------

Unzip::File::File(unzFile handle) : File(handle, Internal::ReadCurrentEntryInfo(handle)) {}

Unzip::File::File(unzFile handle, Internal::ZipEntryInfo entry) {
    if (entry.needsZip64) {
        KOR_THROW("Cannot open current file " + entry.name +
                  " in zip archive.  Entries beyond 4 GiB cannot be read with this zip library.");
    }
    if (unzOpenCurrentFile(handle) != UNZ_OK) {
        KOR_THROW("Cannot open current file in zip archive.");
    }
    m_handle = handle;
    m_information.info = entry.info;
    m_information.name = std::move(entry.name);
}

Unzip::File::~File() {
    CloseEntry();
}

Unzip::File::File(File&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)),
      m_information(std::move(other.m_information)) {}

Unzip::File& Unzip::File::operator=(File&& other) noexcept {
    if (this != &other) {
        CloseEntry();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_information = std::move(other.m_information);
    }
    return *this;
}

void Unzip::File::CloseEntry() noexcept {
    if (m_handle != nullptr) {
        unzCloseCurrentFile(m_handle);
        m_handle = nullptr;
    }
}

void Unzip::File::Read(const std::function<void(const char*, std::size_t)>& sink) {
    if (m_handle == nullptr) {
        KOR_THROW("Cannot read current file.");
    }
    std::vector<char> chunk(readChunk);
    std::uint64_t total = 0;
    for (;;) {
        const int count = unzReadCurrentFile(m_handle, chunk.data(), readChunk);
        if (count < 0) {
            KOR_THROW("Cannot read current file.");
        }
        if (count == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(count);
        sink(chunk.data(), static_cast<std::size_t>(count));
    }
    // minizip stops at the declared size and checks the CRC only when all of it was read, so a
    // stream that ends early must be caught here.
    if (total != m_information.info.uncompressed_size) {
        KOR_THROW("Cannot read current file.");
    }
    const int closed = unzCloseCurrentFile(std::exchange(m_handle, nullptr));
    if (closed == UNZ_CRCERROR) {
        KOR_THROW("Cannot read current file " + m_information.name +
                  ".  Its CRC-32 checksum does not match.");
    }
    if (closed != UNZ_OK) {
        KOR_THROW("Cannot read current file.");
    }
}

void Unzip::File::Extract(std::ostream& stream) {
    Read([&stream](const char* data, std::size_t size) {
        stream.write(data, static_cast<std::streamsize>(size));
        if (stream.fail() || stream.bad()) {
            KOR_THROW("Cannot write current file to output stream.");
        }
    });
}

void Unzip::File::Extract(std::vector<std::uint8_t>& buffer, std::uint64_t limit) {
    buffer.clear();
    buffer.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>({m_information.info.uncompressed_size, limit, 64 << 20})));
    try {
        Read([&](const char* data, std::size_t size) {
            if (buffer.size() + size > limit) {
                KOR_THROW("Cannot read current file " + m_information.name +
                          " to data buffer.  It holds more than " + std::to_string(limit) +
                          " bytes.");
            }
            buffer.insert(buffer.end(), data, data + size);
        });
    } catch (...) {
        buffer.clear();
        buffer.shrink_to_fit();
        throw;
    }
}

void Unzip::File::Extract(const std::string& filePath) {
    ExtractTo(filePath, true);
}

void Unzip::File::ExtractTo(const std::string& filePath, bool flushToDisk) {
    const fs::path parent = fs::path(filePath).parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent);
    }
    std::unique_ptr<FileSystem::AtomicFile> file;
    try {
        file = std::make_unique<FileSystem::AtomicFile>(filePath);
    } catch (const Exception&) {
        const int error = errno;
        KOR_THROW("Cannot open file " + filePath + ": " + std::strerror(error) + ".");
    }
    Read([&file](const char* data, std::size_t size) { file->Write(data, size); });
    file->Commit(flushToDisk);
}

// ---- Unzip ----------------------------------------------------------------------------------

bool Unzip::IsSafeEntryName(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos ||
        name.find('\\') != std::string::npos) {
        return false;
    }
    for (const fs::path& component : fs::path(name)) {
        if (component == "..") {
            return false;
        }
    }
    return true;
}

Unzip::Unzip(const std::string& path) {
    try {
        Open(path);
    } catch (...) {
        Close();
        throw;
    }
}

Unzip::~Unzip() {
    Close();
}

Unzip::Unzip(Unzip&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)),
      m_globalInfo(std::exchange(other.m_globalInfo, unz_global_info64{})),
      m_emptyArchive(std::exchange(other.m_emptyArchive, false)) {}

Unzip& Unzip::operator=(Unzip&& other) noexcept {
    if (this != &other) {
        Close();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_globalInfo = std::exchange(other.m_globalInfo, unz_global_info64{});
        m_emptyArchive = std::exchange(other.m_emptyArchive, false);
    }
    return *this;
}

void Unzip::Open(const std::string& path) {
    Close();
    m_handle = unzOpen64(path.c_str());
    if (m_handle == nullptr && IsEmptyArchive(path)) {
        m_emptyArchive = true;
        return;
    }
    if (m_handle == nullptr) {
        KOR_THROW("Cannot create zip archive " + path);
    }
    if (unzGetGlobalInfo64(m_handle, &m_globalInfo) != UNZ_OK) {
        KOR_THROW("Cannot get unzip global info.");
    }
}

void Unzip::Close() noexcept {
    if (m_handle != nullptr) {
        unzClose(m_handle);
        m_handle = nullptr;
        m_globalInfo = unz_global_info64{};
    }
    m_emptyArchive = false;
}

void Unzip::CheckOpen() const {
    if (!IsOpen()) {
        KOR_THROW("The zip archive is not open.");
    }
}

void Unzip::GoToFirstFile() {
    CheckOpen();
    if (unzGoToFirstFile(m_handle) != UNZ_OK) {
        KOR_THROW("Cannot got to the first file in the zip archive.");
    }
}

bool Unzip::GoToNextFile() {
    CheckOpen();
    const int result = unzGoToNextFile(m_handle);
    if (result == UNZ_OK) {
        return true;
    }
    if (result == UNZ_END_OF_LIST_OF_FILE) {
        return false;
    }
    KOR_THROW("Cannot go to the next file in the zip archive: " + std::to_string(result));
}

Unzip::File Unzip::FindFile(const std::string& name) {
    CheckOpen();
    if (m_globalInfo.number_entry > 0) {
        GoToFirstFile();
        do {
            Internal::ZipEntryInfo entry = Internal::ReadCurrentEntryInfo(m_handle);
            if (entry.name == name) {
                return File(m_handle, std::move(entry));
            }
        } while (GoToNextFile());
    }
    KOR_THROW("Cannot find file in zip archive: " + name);
}

void Unzip::ExtractFile(const std::string& name, std::ostream& stream) {
    FindFile(name).Extract(stream);
}

void Unzip::ExtractFile(const std::string& name, std::vector<std::uint8_t>& buffer) {
    FindFile(name).Extract(buffer);
}

void Unzip::ExtractFile(const std::string& name, const std::string& filePath) {
    FindFile(name).Extract(filePath);
}

std::vector<Unzip::FileInfo> Unzip::ListFiles() {
    std::vector<FileInfo> files;
    CheckOpen();
    if (m_globalInfo.number_entry == 0) {
        return files;
    }
    files.reserve(static_cast<std::size_t>(std::min<ZPOS64_T>(m_globalInfo.number_entry, 65536)));
    GoToFirstFile();
    do {
        Internal::ZipEntryInfo entry = Internal::ReadCurrentEntryInfo(m_handle);
        files.push_back(FileInfo{entry.info, std::move(entry.name)});
    } while (GoToNextFile());
    return files;
}

void Unzip::Extract(const std::string& directory,
                    const std::function<void(const std::string& entryName)>& callback) {
    std::set<fs::path> seen;
    const std::vector<FileInfo> entries = ListFiles();
    for (const FileInfo& entry : entries) {
        if (!IsSafeEntryName(entry.name)) {
            RefuseEntry(entry.name, "Its name leads outside the target folder.");
        }
        fs::path normal = fs::path(entry.name).lexically_normal();
        if (!normal.has_filename()) {
            normal = normal.parent_path();
        }
        if (!seen.insert(normal).second) {
            RefuseEntry(entry.name, "The archive holds this name more than once.");
        }
    }
    const fs::path root(directory);
    if (entries.empty()) {
        return;
    }
    GoToFirstFile();
    do {
        File file(m_handle);
        callback(file.Name());
        const fs::path target = root / file.Name();
        if (!IsInside(root, target.parent_path())) {
            RefuseEntry(file.Name(), "Its folder is a link that leads outside the target folder.");
        }
        fs::create_directories(file.IsDirectoryEntry() ? target : target.parent_path());
        if (!file.IsDirectoryEntry()) {
            file.ExtractTo(directory + "/" + file.Name(), false);
        }
    } while (GoToNextFile());
    FlushFileSystem(directory);
}

} // namespace Kor
