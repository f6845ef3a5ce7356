#pragma once

#include <string>
#include <utility>

#include <minizip/ioapi.h>

#include "Kor/Core/UniqueDescriptor.h"

namespace Kor {

// The file functions through which minizip writes an archive: the standard C streams, as
// minizip's own, but keeping the operating system's error of the first call that failed, since
// minizip reports every failure of the file as the same -1 and errno is gone by then.
class ZipWriteStream {
public:
    ZipWriteStream();
    ZipWriteStream(const ZipWriteStream&) = delete;
    ZipWriteStream& operator=(const ZipWriteStream&) = delete;

    // For zipOpen2_64; minizip keeps this object's address until the archive is closed.
    zlib_filefunc64_def* Functions() { return &m_functions; }

    // The file that minizip's next opening takes instead of the file it names, which then names
    // it in messages alone: a writer that opened the file through folders it holds keeps minizip
    // from opening it again by its path.
    void Give(UniqueDescriptor file) { m_given = std::move(file); }
    UniqueDescriptor TakeGiven() { return std::move(m_given); }

    // The errno of the first call that failed, or 0.
    int Error() const { return m_error; }
    void Record(int error);

    // What a minizip result means: the operating system's text for a failure of the file, zlib's
    // text for one of its codes, else the number.
    std::string Cause(int result) const;

private:
    zlib_filefunc64_def m_functions{};
    UniqueDescriptor m_given;
    int m_error = 0;
};

} // namespace Kor
