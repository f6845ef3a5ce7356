#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <minizip/zip.h>

#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Core/ZipWriteStream.h"

namespace Kor {

// Writes zip archives entry by entry. Entries and archives may exceed 4 GiB (ZIP64). Entry names
// that are UTF-8 beyond ASCII are marked as UTF-8, so that other tools show them as written.
// Failures of the file name the operating system's cause.
class Zip {
public:
    Zip() = default;
    // append is minizip's mode: APPEND_STATUS_CREATE (0) replaces any file at the path.
    Zip(const std::string& path, int append);
    // Closes the archive; a failure here can only be logged, so callers that need to know call
    // Close themselves.
    ~Zip();
    Zip(Zip&& other) noexcept;
    Zip& operator=(Zip&& other) noexcept;
    Zip(const Zip&) = delete;
    Zip& operator=(const Zip&) = delete;

    // An archive already open is closed first.
    void Open(const std::string& path, int append);
    // A new archive written into the file open for writing, which the path names in messages: the
    // file is not opened again by its path. The archive closes the file.
    void Open(UniqueDescriptor file, const std::string& path);
    // Closes any open entry and starts the next one; large marks entries of 4 GiB or more.
    void OpenFileInZip(const std::string& name, const zip_fileinfo& info, int method, int level,
                       bool large = false);
    void AddFile(const std::string& sourcePath, const std::string& nameInZip, int method, int level);
    // The same from the file already open, which is read from where it stands to its size; the
    // path names it in messages.
    void AddFile(UniqueDescriptor source, const std::string& sourcePath, const std::string& nameInZip, int method,
                 int level);
    void CloseFileInZip();
    // Writes the central directory; an archive that cannot be completed throws.
    void Close();

private:
    void Open(UniqueDescriptor file, const std::string& path, int append);

    zipFile m_handle = nullptr;
    bool m_fileOpen = false;
    // Lives at one address while the handle uses it, moves with the handle.
    std::unique_ptr<ZipWriteStream> m_stream;
};

using ZipProgress = std::function<void(unsigned long index, const std::vector<std::string>& files)>;

// A new archive at zipPath holding the files under their paths relative to baseDirectory,
// deflated at level 1. Files outside baseDirectory are refused. The archive appears under its
// name only when it is complete.
void ZipFiles(const std::string& zipPath, const std::vector<std::string>& files,
              const std::string& baseDirectory, const ZipProgress& progress);
// Opens a file that ZipFiles adds, for callers that must read each file only through folders
// they hold; it throws when it cannot.
using ZipOpener = std::function<UniqueDescriptor(const std::string& path)>;
// The same, with every file read from the descriptor that the opener gives.
void ZipFiles(const std::string& zipPath, const std::vector<std::string>& files, const std::string& baseDirectory,
              const ZipProgress& progress, const ZipOpener& opener);

// The same, written into the file open for writing and reading (see Zip::Open), which the path
// names in messages. The archive is complete in the file when this returns; the file stays open,
// so that it is read back without opening it again by its path.
void ZipFiles(const UniqueDescriptor& zipFile, const std::string& zipPath, const std::vector<std::string>& files,
              const std::string& baseDirectory, const ZipProgress& progress, const ZipOpener& opener);

// Every non-directory entry below directory (depth first, as the file system lists them).
void ZipDirectory(const std::string& zipPath, const std::string& directory, ZipProgress progress);
// The same, written into the file open for writing and reading, as the ZipFiles of that form.
void ZipDirectory(const UniqueDescriptor& zipFile, const std::string& zipPath, const std::string& directory,
                  const ZipProgress& progress);

} // namespace Kor
