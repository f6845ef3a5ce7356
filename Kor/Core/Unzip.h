#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// Only for the record types in which entries are described; the archive is read with libzip.
#include <minizip/unzip.h>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Core/UniqueDescriptor.h"

struct zip;
struct zip_file;

namespace Kor {

// Reads zip archives entry by entry, ZIP64 archives included (entries larger than 4 GiB and
// entries stored beyond 4 GiB). Debian 12's minizip 1.1 ignores the ZIP64 fields of the central
// directory on 64-bit Linux, so archives are read with libzip. Archives come from users and
// peers, so entry names and sizes are never trusted: whole-archive extraction refuses names that
// would leave the target folder, and every read is bounded by the declared size and by the bytes
// actually decompressed.
class Unzip {
public:
    // One entry as the central directory describes it; name holds the stored bytes unchanged,
    // except that libzip turns NUL bytes into blanks.
    struct FileInfo {
        unz_file_info64 info{};
        std::string name;

        bool IsDirectory() const { return !name.empty() && name.back() == '/'; }
    };

    // One entry open for reading.
    class File {
    public:
        ~File();
        File(File&& other) noexcept;
        File& operator=(File&& other) noexcept;
        File(const File&) = delete;
        File& operator=(const File&) = delete;

        const unz_file_info64& Info() const { return m_information.info; }
        const std::string& Name() const { return m_information.name; }
        bool IsDirectoryEntry() const { return m_information.IsDirectory(); }

        void Extract(std::ostream& stream);
        // Entries that decompress to more than limit bytes are refused before they exceed it.
        void Extract(std::vector<std::uint8_t>& buffer, std::uint64_t limit = maximumBufferSize);
        // The first count bytes of the entry, or all of it when it is shorter; nothing after them
        // is decompressed, so a reader that takes no more than count bytes costs no more memory
        // whatever the entry unpacks to. Only an entry read to its end has its length and CRC-32
        // checked.
        void ExtractStart(std::string& text, std::uint64_t count);
        // Written beside the target and renamed over it when complete; parents are created.
        // Scratch files that need not survive a crash may skip the flush to the disk.
        void Extract(const std::string& filePath, bool flushToDisk = true);
        // Written as the file of that name in the folder held open, beside it first and renamed
        // over it when complete, neither through a link; not flushed to the disk.
        void Extract(const FileSystem::FolderHandle& folder, const std::string& name);
        // The same, and the file written stays open, for reading and writing: its readers take it
        // by this descriptor, never by its name, so that nothing put at the name meanwhile is read.
        UniqueDescriptor ExtractAndHold(const FileSystem::FolderHandle& folder, const std::string& name);

    private:
        friend class Unzip;

        // The archive is named in sentences as it was opened.
        File(zip* archive, std::uint64_t index, FileInfo information, std::string archivePath);
        void ExtractTo(const std::string& filePath, bool flushToDisk);
        // Written as AtomicFile writes into a folder held, not flushed to the disk; the file
        // written stays open as the descriptor when one is asked for.
        void ExtractTo(const FileSystem::FolderHandle& folder, const std::string& name,
                       UniqueDescriptor* written = nullptr);
        // Calls sink for every decompressed block, then checks the length and the CRC-32.
        void Read(const std::function<void(const char* data, std::size_t size)>& sink);
        void CloseEntry() noexcept;
        // "Cannot read current file <entry> of <archive>.": a damaged entry is found in the log
        // only by both names, as one archive holds many entries and many archives one name.
        [[noreturn]] void RefuseRead() const;

        zip_file* m_handle = nullptr;
        FileInfo m_information;
        std::string m_archivePath;
    };

    static constexpr std::uint64_t maximumBufferSize = std::uint64_t{1} << 30;

    // Relative names below the target folder only: no absolute names, no ".." components,
    // no backslashes and no NUL bytes.
    static bool IsSafeEntryName(const std::string& name);

    Unzip() = default;
    explicit Unzip(const std::string& path);
    ~Unzip();
    Unzip(Unzip&& other) noexcept;
    Unzip& operator=(Unzip&& other) noexcept;
    Unzip(const Unzip&) = delete;
    Unzip& operator=(const Unzip&) = delete;

    void Open(const std::string& path);
    // The archive in the file open for reading, which the path names in messages: the file is not
    // opened again by its path. The archive closes the file.
    void Open(UniqueDescriptor file, const std::string& path);
    void Close() noexcept;
    bool IsOpen() const { return m_handle != nullptr; }
    const unz_global_info64& GlobalInfo() const { return m_globalInfo; }

    // The current entry is the one FindFile and the extraction start from.
    void GoToFirstFile();
    bool GoToNextFile();
    File FindFile(const std::string& name);
    // The entry at that position of ListFiles, whatever its name (names may repeat).
    File OpenFile(std::uint64_t position);

    void ExtractFile(const std::string& name, std::ostream& stream);
    void ExtractFile(const std::string& name, std::vector<std::uint8_t>& buffer);
    void ExtractFile(const std::string& name, const std::string& filePath);

    // Extracts every entry below directory, calling callback with each entry's name first.
    // The names of all entries are checked before anything is written; directory entries are
    // created as directories.
    void Extract(const std::string& directory, const std::function<void(const std::string& entryName)>& callback);

    // The same below the folder held open: every folder on the way to an entry is made and
    // entered through the one above it and every file written in the folder that holds it, so
    // that a link met on the way, or swapped in meanwhile, refuses the entry naming the link
    // rather than leading it out. The folder's file system is flushed at the end.
    void Extract(const FileSystem::FolderHandle& folder,
                 const std::function<void(const std::string& entryName)>& callback);

    std::vector<FileInfo> ListFiles();

private:
    // The entries, once all names are checked for extraction: none leads outside the target
    // folder and none repeats another.
    std::vector<FileInfo> EntriesToExtract();
    // Reads the archive just opened.
    void Opened(const std::string& path);
    void CheckOpen() const;
    FileInfo EntryInfo(std::uint64_t index) const;
    File OpenEntry(std::uint64_t index) const;

    zip* m_handle = nullptr;
    // The path that the archive was opened by, or given for the file it was opened from.
    std::string m_path;
    unz_global_info64 m_globalInfo{};
    std::uint64_t m_current = 0;
};

} // namespace Kor
