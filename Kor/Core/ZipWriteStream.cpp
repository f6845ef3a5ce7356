/*
 * Supplies minizip with file functions built on C streams and remembers the errno of the first one
 * that fails. The constructor fills the function table and passes the object itself as the opaque
 * pointer, through which the callbacks reach Record. Once minizip reports a result, Cause turns it
 * into text, preferring the recorded error for a file failure.
 */
#include "Kor/Core/ZipWriteStream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <minizip/zip.h>
#include <zlib.h>

namespace Kor {

namespace {

FILE* File(voidpf stream) {
    return static_cast<FILE*>(stream);
}

// Records errno, or an I/O error when the call left none.
void Failed(voidpf opaque) {
    static_cast<ZipWriteStream*>(opaque)->Record(errno != 0 ? errno : EIO);
}

voidpf Open(voidpf opaque, const void* filename, int mode) {
    const char* access = nullptr;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
        access = "rb";
    } else if ((mode & ZLIB_FILEFUNC_MODE_EXISTING) != 0) {
        access = "r+b";
    } else if ((mode & ZLIB_FILEFUNC_MODE_CREATE) != 0) {
        access = "wb";
    }
    // A name is required even when a descriptor was given, although it is then not used to open
    // anything.
    if (filename == nullptr || access == nullptr) {
        static_cast<ZipWriteStream*>(opaque)->Record(EINVAL);
        return nullptr;
    }
    // Clearing errno first keeps a value left by some earlier call from being recorded as this
    // failure's cause.
    errno = 0;
    auto* self = static_cast<ZipWriteStream*>(opaque);
    UniqueDescriptor given = self->TakeGiven();
    // fdopen does not truncate, even with "wb", so a given file keeps whatever content it has.
    FILE* file = given.IsOpen() ? fdopen(given.Get(), access) : std::fopen(static_cast<const char*>(filename), access);
    if (file == nullptr) {
        Failed(opaque);
        return nullptr;
    }
    // The stream closes the descriptor from now on.
    given.Release();
    return file;
}

uLong Read(voidpf opaque, voidpf stream, void* buffer, uLong size) {
    const std::size_t read = std::fread(buffer, 1, size, File(stream));
    // A short count at the end of the file is an ordinary result; only a stream error is recorded.
    if (read < size && std::ferror(File(stream)) != 0) {
        Failed(opaque);
    }
    return static_cast<uLong>(read);
}

uLong Write(voidpf opaque, voidpf stream, const void* buffer, uLong size) {
    errno = 0;
    const std::size_t written = std::fwrite(buffer, 1, size, File(stream));
    if (written < size) {
        Failed(opaque);
    }
    return static_cast<uLong>(written);
}

ZPOS64_T Tell(voidpf opaque, voidpf stream) {
    errno = 0;
    const off_t position = ftello(File(stream));
    if (position < 0) {
        Failed(opaque);
    }
    // A failed ftello gives -1, which becomes the largest ZPOS64_T.
    return static_cast<ZPOS64_T>(position);
}

long Seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    int whence = SEEK_SET;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        whence = SEEK_CUR;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        whence = SEEK_END;
    } else if (origin != ZLIB_FILEFUNC_SEEK_SET) {
        static_cast<ZipWriteStream*>(opaque)->Record(EINVAL);
        return -1;
    }
    errno = 0;
    // Moving writes out what the stream holds, so a full disk may show here first.
    if (fseeko(File(stream), static_cast<off_t>(offset), whence) != 0) {
        Failed(opaque);
        return -1;
    }
    return 0;
}

int Close(voidpf opaque, voidpf stream) {
    errno = 0;
    // fclose writes out what is still buffered, so a full disk may show only here. The stream is
    // gone even when this fails and must not be used again.
    const int result = std::fclose(File(stream));
    if (result != 0) {
        Failed(opaque);
    }
    return result;
}

int TestError(voidpf, voidpf stream) {
    return std::ferror(File(stream));
}

} // namespace

ZipWriteStream::ZipWriteStream() {
    m_functions.zopen64_file = Open;
    m_functions.zread_file = Read;
    m_functions.zwrite_file = Write;
    m_functions.ztell64_file = Tell;
    m_functions.zseek64_file = Seek;
    m_functions.zclose_file = Close;
    m_functions.zerror_file = TestError;
    // The table points back at this object, so a copy's table would still record into the
    // original; hence copying is deleted.
    m_functions.opaque = this;
}

void ZipWriteStream::Record(int error) {
    // The first failure is the cause; later calls fail because of it.
    if (m_error == 0) {
        m_error = error;
    }
}

std::string ZipWriteStream::Cause(int result) const {
    if (result == ZIP_ERRNO && m_error != 0) {
        return std::strerror(m_error);
    }
    // zlib's codes run from -1 down to -6. A file failure with nothing recorded also lands here,
    // while minizip's own -103 lies outside and gives "error -103 of the zip library".
    if (result <= Z_ERRNO && result >= Z_VERSION_ERROR) {
        return zError(result);
    }
    return "error " + std::to_string(result) + " of the zip library";
}

} // namespace Kor
