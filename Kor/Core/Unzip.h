#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <minizip/unzip.h>

#include "Kor/Core/ZipEntryInfo.h"

namespace Kor {

// Reads zip archives entry by entry (entries beyond 4 GiB are listed with their true sizes but
// cannot be read with Debian 12's minizip). Archives come from users and peers, so
// entry names and sizes are never trusted: whole-archive extraction refuses names that would
// leave the target folder, and every read is bounded by the bytes actually decompressed.
class Unzip {
public:
    // One entry as the central directory describes it; name holds the stored bytes unchanged.
    struct FileInfo {
        unz_file_info64 info{};
        std::string name;

        bool IsDirectory() const { return !name.empty() && name.back() == '/'; }
    };

    // The entry that is currently open for reading; only one File of an archive at a time.
    class File {
    public:
        // Opens the archive's current entry.
        explicit File(unzFile handle);
        File(unzFile handle, Internal::ZipEntryInfo entry);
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
        // Written beside the target and renamed over it when complete; parents are created.
        void Extract(const std::string& filePath);

    private:
        friend class Unzip;

        void ExtractTo(const std::string& filePath, bool flushToDisk);
        // Calls sink for every decompressed block, then checks the length and the CRC-32.
        void Read(const std::function<void(const char* data, std::size_t size)>& sink);
        void CloseEntry() noexcept;

        unzFile m_handle = nullptr;
        FileInfo m_information;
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
    void Close() noexcept;
    bool IsOpen() const { return m_handle != nullptr || m_emptyArchive; }
    const unz_global_info64& GlobalInfo() const { return m_globalInfo; }

    void GoToFirstFile();
    bool GoToNextFile();
    File FindFile(const std::string& name);

    void ExtractFile(const std::string& name, std::ostream& stream);
    void ExtractFile(const std::string& name, std::vector<std::uint8_t>& buffer);
    void ExtractFile(const std::string& name, const std::string& filePath);

    // Extracts every entry below directory, calling callback with each entry's name first.
    // The names of all entries are checked before anything is written; directory entries are
    // created as directories.
    void Extract(const std::string& directory,
                 const std::function<void(const std::string& entryName)>& callback);

    std::vector<FileInfo> ListFiles();

private:
    void CheckOpen() const;

    unzFile m_handle = nullptr;
    unz_global_info64 m_globalInfo{};
    bool m_emptyArchive = false;
};

} // namespace Kor
