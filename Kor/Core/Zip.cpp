/*
 * Turns files into zip archives through minizip, which writes its output through the functions of
 * a ZipWriteStream. ZipDirectory lists the files of a folder, ZipFiles settles every entry name
 * before any content is written, and Zip::AddFile then opens an entry, copies the file in chunks
 * and closes the entry. Closing the archive writes the central directory, so an archive is
 * complete after a successful Close and not before. The handle, the open-entry flag and the stream
 * describe one archive: they move together, and the stream must outlive the handle.
 */
#include "Kor/Core/Zip.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/String.h"

namespace fs = std::filesystem;

namespace Kor {

namespace {

constexpr std::uint64_t copyChunk = 65536;
// A 32-bit size field holding this value means that the real size stands in the ZIP64 fields, so a
// file of exactly 4,294,967,295 bytes already needs them and the test is >=.
constexpr std::uint64_t zip64Threshold = 0xffffffffu;
// General purpose flag bit 11: the entry's name (and comment) are UTF-8.
constexpr uLong utf8NameFlag = 1u << 11;

// Plain ASCII names read the same in every character set and keep the flags they always had;
// bytes that are not UTF-8 must not claim to be.
uLong NameFlags(const std::string& name) {
    // Plain char may be signed: without the cast byte 0xC3 would compare as -61, pass as below
    // 0x80, and the name would lose its UTF-8 flag.
    const bool ascii =
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return !ascii && IsValidUtf8(name) ? utf8NameFlag : 0;
}

// The entry date in local time, as zip tools show it.
zip_fileinfo EntryInfo(std::time_t modified) {
    zip_fileinfo info{};
    std::tm local{};
    localtime_r(&modified, &local);
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    // minizip takes months from 0 to 11, as std::tm has them, but the full year: tm_year 124
    // becomes 2024.
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    return info;
}

// /data/in/ has an empty last component and becomes /data/in, so both spellings give the same
// base; the root / stays itself.
fs::path WithoutTrailingSeparator(fs::path path) {
    return path.has_filename() ? path : path.parent_path();
}

// Expects a normalized relative path, where ".." can stand only at the front, so checking the
// first component is enough. Components are compared whole: "../a" is refused, "..a/b" accepted.
// An empty path means that no relation was found, "." the base folder itself.
bool IsBelow(const fs::path& relative) {
    return !relative.empty() && relative != "." && *relative.begin() != ".." &&
           !relative.is_absolute();
}

// The name of a file below the base folder, "/" between components. The path as given is tried
// first, so that a symbolic link inside the folder keeps its own name; then the resolved path.
std::string EntryName(const std::string& file, const std::string& baseDirectory) {
    const fs::path base = WithoutTrailingSeparator(fs::absolute(baseDirectory).lexically_normal());
    const fs::path lexical = fs::absolute(file).lexically_normal().lexically_relative(base);
    if (IsBelow(lexical)) {
        return lexical.generic_string();
    }
    // Resolves links on both sides. If /tmp/link leads to /data/in, the file /data/in/a.txt with
    // base /tmp/link fails the lexical test but becomes a.txt here.
    const fs::path resolved = fs::relative(file, baseDirectory);
    if (IsBelow(resolved)) {
        return resolved.generic_string();
    }
    KOR_THROW("Cannot add " + file + " to the zip archive.  It is not inside the folder " +
              baseDirectory + ".");
}

} // namespace

Zip::Zip(const std::string& path, int append) {
    try {
        Open(path, append);
    } catch (...) {
        Close();
        throw;
    }
}

Zip::~Zip() {
    try {
        Close();
    } catch (const std::exception& error) {
        LOG(ERROR) << EscapedControls(error.what());
    }
}

Zip::Zip(Zip&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_fileOpen(std::exchange(other.m_fileOpen, false)),
      m_stream(std::move(other.m_stream)) {}

Zip& Zip::operator=(Zip&& other) noexcept {
    if (this != &other) {
        try {
            // Completes the archive held so far. Close gives up its handle even when it throws, so
            // the assignments below lose nothing.
            Close();
        } catch (const std::exception& error) {
            LOG(ERROR) << EscapedControls(error.what());
        }
        m_handle = std::exchange(other.m_handle, nullptr);
        m_fileOpen = std::exchange(other.m_fileOpen, false);
        m_stream = std::move(other.m_stream);
    }
    return *this;
}

void Zip::Open(const std::string& path, int append) {
    Open(UniqueDescriptor(), path, append);
}

void Zip::Open(UniqueDescriptor file, const std::string& path) {
    Open(std::move(file), path, APPEND_STATUS_CREATE);
}

void Zip::Open(UniqueDescriptor file, const std::string& path, int append) {
    Close();
    m_stream = std::make_unique<ZipWriteStream>();
    m_stream->Give(std::move(file));
    // Keeps an error left by an earlier call from being reported as the cause when minizip fails
    // without a system error.
    errno = 0;
    m_handle = zipOpen2_64(path.c_str(), append, nullptr, m_stream->Functions());
    if (m_handle == nullptr) {
        // Taken before the reset below, which destroys the stream that recorded it.
        const int error = m_stream->Error() != 0 ? m_stream->Error() : errno;
        m_stream.reset();
        KOR_THROW("Cannot create zip archive " + path + ": " + std::strerror(error));
    }
}

void Zip::OpenFileInZip(const std::string& name, const zip_fileinfo& info, int method, int level,
                        bool large) {
    CloseFileInZip();
    // Negative window bits make zlib write raw deflate data, as zip entries require. The ZIP64
    // choice must be made now, because the local header is written before the data.
    const int result = zipOpenNewFileInZip4_64(m_handle, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                               level, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0,
                                               NameFlags(name), large ? 1 : 0);
    if (result != ZIP_OK) {
        // The result is tested first: with no archive open minizip returns ZIP_PARAMERROR, and
        // m_stream, which may then be null, is not touched.
        const bool system = result == ZIP_ERRNO && m_stream->Error() != 0;
        KOR_THROW("Cannot open new file in zip " + name + ": " + std::to_string(result) +
                  (system ? " (" + m_stream->Cause(result) + ")" : ""));
    }
    m_fileOpen = true;
}

void Zip::CloseFileInZip() {
    if (m_fileOpen) {
        // Cleared before the call, so that after a failure neither Close nor the next entry tries
        // to close this one again.
        m_fileOpen = false;
        const int result = zipCloseFileInZip(m_handle);
        if (result != ZIP_OK) {
            KOR_THROW("Cannot close the file in the zip archive: " + m_stream->Cause(result) + ".");
        }
    }
}

void Zip::Close() {
    if (m_handle == nullptr) {
        m_fileOpen = false;
        return;
    }
    // The result is kept rather than thrown at once, so that the archive is still closed and its
    // handle released; the entry's failure, being the earlier, is the one reported below.
    const int fileResult = m_fileOpen ? zipCloseFileInZip(m_handle) : ZIP_OK;
    m_fileOpen = false;
    const int result = zipClose(std::exchange(m_handle, nullptr), nullptr);
    // Held locally until the end: it supplies the cause for the message, while the object is
    // already back in its closed state and can be opened again.
    const std::unique_ptr<ZipWriteStream> stream = std::move(m_stream);
    if (fileResult != ZIP_OK || result != ZIP_OK) {
        KOR_THROW("Cannot complete the zip archive: " + stream->Cause(fileResult != ZIP_OK ? fileResult : result) +
                  ".");
    }
}

void Zip::AddFile(const std::string& sourcePath, const std::string& nameInZip, int method, int level) {
    UniqueDescriptor source(open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.IsOpen()) {
        KOR_THROW("Cannot open file " + sourcePath + ": " + std::strerror(errno) + ".");
    }
    AddFile(std::move(source), sourcePath, nameInZip, method, level);
}

void Zip::AddFile(UniqueDescriptor source, const std::string& sourcePath, const std::string& nameInZip, int method,
                  int level) {
    if (m_handle == nullptr) {
        KOR_THROW("Cannot add file to the zip archive.  The zip archive is not open.");
    }
    struct stat status {};
    if (fstat(source.Get(), &status) != 0) {
        KOR_THROW("Cannot read from " + sourcePath + ": " + std::strerror(errno) + ".");
    }
    // A directory can be opened for reading and fails only at the first read; refusing it here
    // keeps an entry from being started for it.
    if (S_ISDIR(status.st_mode)) {
        KOR_THROW("Cannot read from " + sourcePath + ": " + std::strerror(EISDIR) + ".");
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    OpenFileInZip(nameInZip, EntryInfo(status.st_mtim.tv_sec), method, level, size >= zip64Threshold);
    std::vector<char> chunk(copyChunk);
    // Copies exactly the size measured above: 150,000 bytes go as 65,536, 65,536 and 18,928 when
    // reads are full, and short reads just add rounds. Bytes appended meanwhile are left out, and
    // an empty file gives an entry without data.
    for (std::uint64_t remaining = size; remaining > 0;) {
        const ssize_t count =
            read(source.Get(), chunk.data(), static_cast<std::size_t>(std::min(remaining, copyChunk)));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            // A file cut shorter while it is read.
            KOR_THROW("Cannot read from " + sourcePath + ": " + std::strerror(count < 0 ? errno : ENODATA) + ".");
        }
        const int written = zipWriteInFileInZip(m_handle, chunk.data(), static_cast<unsigned>(count));
        if (written != ZIP_OK) {
            KOR_THROW("Cannot write to zip file " + nameInZip + ": " + m_stream->Cause(written) + ".");
        }
        remaining -= static_cast<std::uint64_t>(count);
    }
    CloseFileInZip();
}

void ZipFiles(const std::string& zipPath, const std::vector<std::string>& files,
              const std::string& baseDirectory, const ZipProgress& progress) {
    ZipFiles(zipPath, files, baseDirectory, progress, {});
}

namespace {

// Adds the files to the archive open, under their names below the base folder, and completes it.
void AddFiles(Zip& zip, const std::vector<std::string>& files, const std::string& baseDirectory,
              const ZipProgress& progress, const ZipOpener& opener) {
    // Naming all files first means that one outside the base folder refuses the whole list before
    // any progress call or entry.
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const std::string& file : files) {
        names.push_back(EntryName(file, baseDirectory));
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Called before the file is added, so the index is that of the file about to start. The
        // function must not be empty, or the call throws std::bad_function_call.
        progress(i, files);
        if (opener) {
            zip.AddFile(opener(files[i]), files[i], names[i], Z_DEFLATED, 1);
        } else {
            zip.AddFile(files[i], names[i], Z_DEFLATED, 1);
        }
    }
    // Closed here rather than by the destructor, which would only log a failure and let the caller
    // take the archive for complete.
    zip.Close();
}

} // namespace

void ZipFiles(const std::string& zipPath, const std::vector<std::string>& files, const std::string& baseDirectory,
              const ZipProgress& progress, const ZipOpener& opener) {
    std::unique_ptr<FileSystem::AtomicFile> target;
    try {
        target = std::make_unique<FileSystem::AtomicFile>(zipPath);
    } catch (const Exception&) {
        const int error = errno;
        KOR_THROW("Cannot create zip archive " + zipPath + ": " + std::strerror(error));
    }
    // Declared after target and so destroyed before it: when adding a file throws, the archive is
    // closed before the AtomicFile is torn down.
    Zip zip(target->TemporaryPath(), APPEND_STATUS_CREATE);
    AddFiles(zip, files, baseDirectory, progress, opener);
    target->Commit();
}

void ZipFiles(const UniqueDescriptor& zipFile, const std::string& zipPath, const std::vector<std::string>& files,
              const std::string& baseDirectory, const ZipProgress& progress, const ZipOpener& opener) {
    // Zip closes the descriptor it is given, so it gets a duplicate and the caller's stays open.
    // Both share one file offset, so a caller reading the archive back should seek first. After an
    // exception the file may hold part of an archive, which is the caller's to discard.
    UniqueDescriptor own(fcntl(zipFile.Get(), F_DUPFD_CLOEXEC, 0));
    if (!own.IsOpen()) {
        const int error = errno;
        KOR_THROW("Cannot create zip archive " + zipPath + ": " + std::strerror(error));
    }
    Zip zip;
    zip.Open(std::move(own), zipPath);
    AddFiles(zip, files, baseDirectory, progress, opener);
}

namespace {

std::vector<std::string> FilesBelow(const std::string& directory) {
    std::vector<std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
        // Follows links: a link to a file is listed, while one to a directory is left out and not
        // descended into. Empty directories leave no trace in the archive.
        if (!fs::is_directory(entry.path())) {
            files.push_back(entry.path().string());
        }
    }
    return files;
}

} // namespace

void ZipDirectory(const std::string& zipPath, const std::string& directory, ZipProgress progress) {
    // The list is finished before ZipFiles creates its temporary file, so an archive written
    // inside the folder does not pick up its own unfinished file.
    ZipFiles(zipPath, FilesBelow(directory), directory, progress);
}

void ZipDirectory(const UniqueDescriptor& zipFile, const std::string& zipPath, const std::string& directory,
                  const ZipProgress& progress) {
    ZipFiles(zipFile, zipPath, FilesBelow(directory), directory, progress, {});
}

} // namespace Kor
