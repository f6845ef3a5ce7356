/*
 * Reads zip archives through libzip and describes their entries in minizip's record types. An
 * archive is opened first; its entries are then addressed by index, by name or through a current
 * position, and each is handed out as a File that reads from the archive's handle. All entry data
 * takes one path, File::Read, which checks size and checksum and passes pieces to a sink that
 * fills a stream, a buffer, a text or an atomic file. Extracting a whole archive checks all names
 * first, then creates folders and files entry by entry, and flushes once at the end.
 */
#include "Kor/Core/Unzip.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <utility>

#include <time.h>
#include <zip.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"

namespace fs = std::filesystem;

namespace Kor {

namespace {

constexpr unsigned readChunk = 65536;

// Whether path lies inside root once both are resolved as far as they exist, so that a symbolic
// link already present in the target folder cannot carry an entry elsewhere.
bool IsInside(const fs::path& root, const fs::path& path) {
    // The target itself may not exist yet: weakly_canonical resolves the existing leading part,
    // links included, and normalises the rest by text.
    const fs::path resolvedRoot = fs::weakly_canonical(root);
    const fs::path resolved = fs::weakly_canonical(path);
    const auto [rootEnd, ignored] =
        std::mismatch(resolvedRoot.begin(), resolvedRoot.end(), resolved.begin(), resolved.end());
    // Paths are compared by component, not by character: with the root /x/out, /x/out/a matches to
    // the root's end, while /x/out2/a stops at out2 and counts as outside.
    return rootEnd == resolvedRoot.end();
}

[[noreturn]] void RefuseEntry(const std::string& name, const std::string& reason) {
    KOR_THROW("Cannot extract the zip archive entry \"" + name + "\".  " + reason);
}

// The broken-down local time of the entry as minizip's record gives it.
tm_unz LocalDate(time_t time) {
    struct tm local {};
    localtime_r(&time, &local);
    tm_unz date{};
    date.tm_sec = static_cast<uInt>(local.tm_sec);
    date.tm_min = static_cast<uInt>(local.tm_min);
    date.tm_hour = static_cast<uInt>(local.tm_hour);
    date.tm_mday = static_cast<uInt>(local.tm_mday);
    date.tm_mon = static_cast<uInt>(local.tm_mon);
    // The C library counts years from 1900, the record holds the full year: 124 becomes 2024.
    // Months run from 0 to 11 in both and are copied as they are.
    date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    return date;
}

} // namespace

// ---- Unzip::File ----------------------------------------------------------------------------

Unzip::File::File(zip* archive, std::uint64_t index, FileInfo information, std::string archivePath)
    : m_information(std::move(information)), m_archivePath(std::move(archivePath)) {
    // When this fails the constructor throws and the destructor does not run, but there is no
    // handle to close then.
    m_handle = zip_fopen_index(archive, index, 0);
    if (m_handle == nullptr) {
        KOR_THROW("Cannot open current file in zip archive.");
    }
}

Unzip::File::~File() {
    CloseEntry();
}

Unzip::File::File(File&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_information(std::move(other.m_information)),
      m_archivePath(std::move(other.m_archivePath)) {}

Unzip::File& Unzip::File::operator=(File&& other) noexcept {
    if (this != &other) {
        // The entry held so far is closed first, or its handle would be lost when overwritten.
        CloseEntry();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_information = std::move(other.m_information);
        m_archivePath = std::move(other.m_archivePath);
    }
    return *this;
}

// May be called repeatedly: Read closes the entry at its end, and the destructor then finds a null
// handle and does nothing.
void Unzip::File::CloseEntry() noexcept {
    if (m_handle != nullptr) {
        zip_fclose(m_handle);
        m_handle = nullptr;
    }
}

void Unzip::File::RefuseRead() const {
    KOR_THROW("Cannot read current file " + m_information.name + " of " + m_archivePath + ".");
}

// Works once per File: a complete read closes the entry, and a second call is refused. When the
// sink or a check throws, the handle stays open, part-way through the data, until CloseEntry or
// the destructor runs.
void Unzip::File::Read(const std::function<void(const char*, std::size_t)>& sink) {
    if (m_handle == nullptr) {
        RefuseRead();
    }
    std::vector<char> chunk(readChunk);
    const std::uint64_t declared = m_information.info.uncompressed_size;
    std::uint64_t total = 0;
    for (;;) {
        const zip_int64_t count = zip_fread(m_handle, chunk.data(), readChunk);
        // A checksum mismatch surfaces as a failed read, so it is told apart here to get its own
        // message before the general refusal.
        if (count < 0 && zip_error_code_zip(zip_file_get_error(m_handle)) == ZIP_ER_CRC) {
            KOR_THROW("Cannot read current file " + m_information.name + ".  Its CRC-32 checksum does not match.");
        }
        if (count < 0) {
            RefuseRead();
        }
        if (count == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(count);
        // Nothing beyond the declared size reaches the sink, whatever the stream holds.
        if (total > declared) {
            RefuseRead();
        }
        // The sink receives data before the checksum is known. Whoever supplies it must discard
        // what it gathered when Read throws, as the buffer and file variants do.
        sink(chunk.data(), static_cast<std::size_t>(count));
    }
    // libzip checks the CRC-32 at the end of the stream; a stream that ends early is caught here.
    if (total != declared) {
        RefuseRead();
    }
    CloseEntry();
}

void Unzip::File::Extract(std::ostream& stream) {
    Read([&stream](const char* data, std::size_t size) {
        stream.write(data, static_cast<std::streamsize>(size));
        // Tested after each piece, so a full disk ends the read early. Pieces already written stay
        // in the caller's stream.
        if (stream.fail() || stream.bad()) {
            KOR_THROW("Cannot write current file to output stream.");
        }
    });
}

void Unzip::File::Extract(std::vector<std::uint8_t>& buffer, std::uint64_t limit) {
    buffer.clear();
    const auto tooLarge = [&] {
        return "Cannot read current file " + m_information.name + " to data buffer.  It holds more than " +
               std::to_string(limit) + " bytes.";
    };
    try {
        // Reading ends at the declared size, so an entry declaring more than the limit can only
        // fail: it is refused before anything is decompressed.
        if (m_information.info.uncompressed_size > limit) {
            KOR_THROW(tooLarge());
        }
        // The declared size is only the archive's claim, so at most 64 MiB is reserved ahead. An
        // entry declaring 1 GiB under a higher limit starts with 64 MiB, and the buffer grows as
        // real data arrives.
        buffer.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>({m_information.info.uncompressed_size, limit, 64 << 20})));
        Read([&](const char* data, std::size_t size) {
            // Read already stops at the declared size, which is within the limit here; this second
            // test keeps the bound independent of that.
            if (buffer.size() + size > limit) {
                KOR_THROW(tooLarge());
            }
            buffer.insert(buffer.end(), data, data + size);
        });
    } catch (...) {
        // The caller gets no partial data after a failure, and shrink_to_fit asks for the reserved
        // memory to be given back as well.
        buffer.clear();
        buffer.shrink_to_fit();
        throw;
    }
}

void Unzip::File::ExtractStart(std::string& text, std::uint64_t count) {
    text.clear();
    // Thrown by the sink to end the read once the entry has shown more than count bytes; an entry
    // of count bytes or fewer is read to its end and checked there.
    struct Enough {};
    try {
        text.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>({m_information.info.uncompressed_size, count, 64 << 20})));
        Read([&](const char* data, std::size_t size) {
            // Cannot wrap below zero, because each append is capped at the room left. With a count
            // of 10 and a first piece of 4096 bytes, 10 bytes are taken and the read ends; a piece
            // of exactly 10 bytes fits, and reading goes on to the checksum.
            const std::uint64_t room = count - text.size();
            text.append(data, static_cast<std::size_t>(std::min<std::uint64_t>(size, room)));
            if (size > room) {
                throw Enough();
            }
        });
    } catch (const Enough&) {
        // The read was abandoned midway, so the text returned here has passed no checksum test,
        // and the entry cannot be read again through this File.
        CloseEntry();
    } catch (...) {
        text = std::string();
        throw;
    }
}

void Unzip::File::Extract(const std::string& filePath, bool flushToDisk) {
    ExtractTo(filePath, flushToDisk);
}

void Unzip::File::Extract(const FileSystem::FolderHandle& folder, const std::string& name) {
    ExtractTo(folder, name);
}

// The descriptor is filled in before the file is committed; if the commit throws, the local owner
// closes it and the caller receives nothing.
UniqueDescriptor Unzip::File::ExtractAndHold(const FileSystem::FolderHandle& folder, const std::string& name) {
    UniqueDescriptor written;
    ExtractTo(folder, name, &written);
    return written;
}

void Unzip::File::ExtractTo(const std::string& filePath, bool flushToDisk) {
    const fs::path parent = fs::path(filePath).parent_path();
    // A bare file name has no parent path, and there is no folder to make.
    if (!parent.empty()) {
        FileSystem::CreateDirectories(parent.string());
    }
    std::unique_ptr<FileSystem::AtomicFile> file;
    try {
        file = std::make_unique<FileSystem::AtomicFile>(filePath);
    } catch (const Exception&) {
        const int error = errno;
        KOR_THROW("Cannot open file " + filePath + ": " + std::strerror(error) + ".");
    }
    Read([&file](const char* data, std::size_t size) { file->Write(data, size); });
    // Reached only when Read returned normally, so an entry with a wrong size or checksum is never
    // committed.
    file->Commit(flushToDisk);
}

// Unlike the path variant this makes no folders: the handle must already stand for the folder that
// receives the file.
void Unzip::File::ExtractTo(const FileSystem::FolderHandle& folder, const std::string& name,
                            UniqueDescriptor* written) {
    FileSystem::AtomicFile file(folder, name);
    Read([&file](const char* data, std::size_t size) { file.Write(data, size); });
    if (written != nullptr) {
        *written = file.Hold();
    }
    // Not flushed here; extraction of a whole archive flushes once after its last entry.
    file.Commit(false);
}

// ---- Unzip ----------------------------------------------------------------------------------

bool Unzip::IsSafeEntryName(const std::string& name) {
    // Refuses absolute names, embedded null characters, which would cut the name short in C calls,
    // and backslashes, which some systems take as separators.
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos ||
        name.find('\\') != std::string::npos) {
        return false;
    }
    // Only a whole component counts: "a..b/c" passes, while "a/../b" is refused although it would
    // end inside the folder.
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
        // The destructor does not run for an object whose constructor threw, so the handle is
        // released here.
        Close();
        throw;
    }
}

Unzip::~Unzip() {
    Close();
}

// The source is left as a closed archive with no entries, so its destructor has nothing to discard
// and its methods that need an open archive throw.
Unzip::Unzip(Unzip&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_path(std::exchange(other.m_path, {})),
      m_globalInfo(std::exchange(other.m_globalInfo, unz_global_info64{})),
      m_current(std::exchange(other.m_current, 0)) {}

Unzip& Unzip::operator=(Unzip&& other) noexcept {
    if (this != &other) {
        Close();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_path = std::exchange(other.m_path, {});
        m_globalInfo = std::exchange(other.m_globalInfo, unz_global_info64{});
        m_current = std::exchange(other.m_current, 0);
    }
    return *this;
}

void Unzip::Open(const std::string& path) {
    Close();
    int error = 0;
    m_handle = zip_open(path.c_str(), ZIP_RDONLY, &error);
    Opened(path);
}

void Unzip::Open(UniqueDescriptor file, const std::string& path) {
    Close();
    int error = 0;
    m_handle = zip_fdopen(file.Get(), ZIP_RDONLY, &error);
    if (m_handle != nullptr) {
        // libzip closes the descriptor with the archive.
        file.Release();
    }
    Opened(path);
}

// The common end of both Open variants, which have already closed the previous archive. After a
// failure the object is closed, never half open.
void Unzip::Opened(const std::string& path) {
    if (m_handle == nullptr) {
        KOR_THROW("Cannot create zip archive " + path);
    }
    m_path = path;
    const zip_int64_t count = zip_get_num_entries(m_handle, 0);
    if (count < 0) {
        Close();
        KOR_THROW("Cannot get unzip global info.");
    }
    m_globalInfo.number_entry = static_cast<ZPOS64_T>(count);
    m_current = 0;
}

void Unzip::Close() noexcept {
    if (m_handle != nullptr) {
        // Discarding releases the archive without writing anything back, and unlike zip_close it
        // cannot fail. Entries must be read before this, since their data comes from the archive.
        zip_discard(m_handle);
        m_handle = nullptr;
    }
    m_path.clear();
    m_globalInfo = unz_global_info64{};
    m_current = 0;
}

void Unzip::CheckOpen() const {
    if (!IsOpen()) {
        KOR_THROW("The zip archive is not open.");
    }
}

void Unzip::GoToFirstFile() {
    CheckOpen();
    if (m_globalInfo.number_entry == 0) {
        KOR_THROW("Cannot got to the first file in the zip archive.");
    }
    m_current = 0;
}

bool Unzip::GoToNextFile() {
    CheckOpen();
    // Written as an addition because subtracting 1 from a count of 0 would wrap. With 3 entries,
    // position 2 is the last: the call returns false and the position stays at 2.
    if (m_current + 1 >= m_globalInfo.number_entry) {
        return false;
    }
    ++m_current;
    return true;
}

// The index must be below the entry count and the archive open; callers see to both. The current
// position is not touched.
Unzip::FileInfo Unzip::EntryInfo(std::uint64_t index) const {
    zip_stat_t status;
    zip_stat_init(&status);
    // The raw flag returns the name's bytes as stored, without converting the character set, so
    // names compare byte for byte in FindFile.
    const char* name = zip_get_name(m_handle, index, ZIP_FL_ENC_RAW);
    if (name == nullptr || zip_stat_index(m_handle, index, ZIP_FL_ENC_RAW, &status) != 0) {
        KOR_THROW("Cannot get info for the current file in the zip archive.");
    }
    FileInfo entry;
    entry.name = name;
    unz_file_info64& info = entry.info;
    info.size_filename = entry.name.size();
    info.compression_method = (status.valid & ZIP_STAT_COMP_METHOD) ? status.comp_method : 0;
    info.crc = (status.valid & ZIP_STAT_CRC) ? status.crc : 0;
    info.compressed_size = (status.valid & ZIP_STAT_COMP_SIZE) ? status.comp_size : 0;
    // A size libzip does not know becomes 0, and Read then refuses the entry at its first byte of
    // data.
    info.uncompressed_size = (status.valid & ZIP_STAT_SIZE) ? status.size : 0;
    if (status.valid & ZIP_STAT_MTIME) {
        info.tmu_date = LocalDate(status.mtime);
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(m_handle, index, 0, &system, &attributes) == 0) {
        // The record keeps the originating system in the upper byte of its version: system 3 gives
        // 768. The lower byte stays 0.
        info.version = static_cast<uLong>(system) << 8;
        info.external_fa = attributes;
    }
    return entry;
}

Unzip::File Unzip::OpenEntry(std::uint64_t index) const {
    return File(m_handle, index, EntryInfo(index), m_path);
}

Unzip::File Unzip::OpenFile(std::uint64_t position) {
    CheckOpen();
    if (position >= m_globalInfo.number_entry) {
        KOR_THROW("Cannot open entry " + std::to_string(position) + " of a zip archive of " +
                  std::to_string(m_globalInfo.number_entry) + " entries.");
    }
    // Moved before the entry is opened, so the position has changed even when opening throws.
    m_current = position;
    return OpenEntry(position);
}

// Searches from the first entry whatever the current position, and the first match wins if a name
// occurs twice. Without a match the position stays where it was.
Unzip::File Unzip::FindFile(const std::string& name) {
    CheckOpen();
    for (std::uint64_t index = 0; index < m_globalInfo.number_entry; ++index) {
        if (EntryInfo(index).name == name) {
            m_current = index;
            return OpenEntry(index);
        }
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
    // The reservation is capped, so a huge entry count does not claim memory up front; longer
    // lists grow as they fill.
    files.reserve(static_cast<std::size_t>(std::min<ZPOS64_T>(m_globalInfo.number_entry, 65536)));
    for (std::uint64_t index = 0; index < m_globalInfo.number_entry; ++index) {
        files.push_back(EntryInfo(index));
    }
    return files;
}

// Checks the complete list before anything is written, so one bad name stops the extraction while
// the target is still untouched.
std::vector<Unzip::FileInfo> Unzip::EntriesToExtract() {
    std::set<fs::path> seen;
    std::vector<FileInfo> entries = ListFiles();
    for (const FileInfo& entry : entries) {
        if (!IsSafeEntryName(entry.name)) {
            RefuseEntry(entry.name, "Its name leads outside the target folder.");
        }
        // Different spellings of one target must collide: "a/./b" becomes "a/b", and the folder
        // "a/" loses its slash and equals a file "a".
        fs::path normal = fs::path(entry.name).lexically_normal();
        if (!normal.has_filename()) {
            normal = normal.parent_path();
        }
        if (!seen.insert(normal).second) {
            RefuseEntry(entry.name, "The archive holds this name more than once.");
        }
    }
    return entries;
}

void Unzip::Extract(const std::string& directory, const std::function<void(const std::string& entryName)>& callback) {
    // The list holds every entry in archive order, so a position in it is also the index OpenEntry
    // expects.
    const std::vector<FileInfo> entries = EntriesToExtract();
    const fs::path root(directory);
    if (entries.empty()) {
        return;
    }
    for (std::uint64_t index = 0; index < entries.size(); ++index) {
        File file = OpenEntry(index);
        // Called before the entry is written. An exception from the callback ends the extraction
        // and leaves earlier entries in place.
        callback(file.Name());
        const fs::path target = root / file.Name();
        // Checked for each entry just before its folders are made, because the disk may have
        // changed since the names were checked.
        if (!IsInside(root, target.parent_path())) {
            RefuseEntry(file.Name(), "Its folder is a link that leads outside the target folder.");
        }
        FileSystem::CreateDirectories((file.IsDirectoryEntry() ? target : target.parent_path()).string());
        if (!file.IsDirectoryEntry()) {
            file.ExtractTo(directory + "/" + file.Name(), false);
        }
    }
    // One flush for all files of an archive instead of one per file, which would make extracting
    // many small files several times slower.
    FileSystem::FlushFileSystem(directory);
}

void Unzip::Extract(const FileSystem::FolderHandle& folder,
                    const std::function<void(const std::string& entryName)>& callback) {
    const std::vector<FileInfo> entries = EntriesToExtract();
    for (std::uint64_t index = 0; index < entries.size(); ++index) {
        File file = OpenEntry(index);
        callback(file.Name());
        std::vector<std::string> parts;
        // "a/./b//c.txt" gives a, b and c.txt. A trailing slash yields an empty last part, which
        // is skipped.
        for (const fs::path& part : fs::path(file.Name()).lexically_normal()) {
            if (!part.empty() && part != ".") {
                parts.push_back(part.string());
            }
        }
        // For a folder entry the leaf stays empty, so all its parts are made as folders and no
        // file is written.
        const std::string leaf = file.IsDirectoryEntry() || parts.empty() ? "" : parts.back();
        if (!leaf.empty()) {
            parts.pop_back();
        }
        // Down one folder at a time, each made where it is missing and then entered as any other,
        // so that a link put in a made folder's place is met like one that stood there.
        const FileSystem::FolderHandle* at = &folder;
        FileSystem::FolderHandle next;
        for (const std::string& part : parts) {
            // Built before the step down, since at may point to next, which is about to be
            // replaced; the messages below need the path of this part.
            const std::string path = at->PathOf(part);
            int error = at->MakeFolder(part);
            if (error == 0 || error == EEXIST) {
                // From the second part on, at is next itself. The child is opened through the old
                // handle before the assignment replaces it.
                next = at->Child(part, error);
            }
            // Covers failures of both making and entering the folder; a link gets its own message.
            if (error == ELOOP) {
                RefuseEntry(file.Name(), path + " is a symbolic link, which extraction does not follow.");
            }
            if (error != 0) {
                KOR_THROW("Cannot create directory " + path + ": " + FileSystem::FolderCause(path, error) + ".");
            }
            at = &next;
        }
        if (!leaf.empty()) {
            file.ExtractTo(*at, leaf);
        }
    }
    if (!entries.empty()) {
        FileSystem::FlushFileSystem(folder);
    }
}

} // namespace Kor
