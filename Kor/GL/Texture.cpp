/*
 * Creates, binds and reads back a 2D texture. Its size, format and mipmap flag are kept beside the
 * name and change along with it, so a read into an image can size its rows without asking GL.
 * Binding concerns the active texture unit: Create leaves the texture bound there, while Read
 * leaves GL_TEXTURE_2D unbound.
 */
#include "Kor/GL/Texture.h"

#include <utility>

#include "Kor/Core/Exception.h"
#include "Kor/GL/Error.h"
#include "Kor/GL/Utility.h"

namespace Kor::GL {

namespace {

void DeleteTexture(GLuint name) { KOR_GL_CALL(glDeleteTextures(1, &name), "glDeleteTextures(1, &_handle)"); }

// GL numbers its four mipmap filters consecutively, so a range test finds them; GL_NEAREST and
// GL_LINEAR lie below.
bool IsMipmapFilter(GLint filter) {
    return filter >= GL_NEAREST_MIPMAP_NEAREST && filter <= GL_LINEAR_MIPMAP_LINEAR;
}

// GL_PACK_ALIGNMENT for the lifetime of the object, restored afterwards.
class PackAlignment {
public:
    explicit PackAlignment(GLint alignment) {
        glGetIntegerv(GL_PACK_ALIGNMENT, &_previous);
        KOR_GL_CALL(glPixelStorei(GL_PACK_ALIGNMENT, alignment), "glPixelStorei(0x0D05, alignment)");
    }
    ~PackAlignment() { glPixelStorei(GL_PACK_ALIGNMENT, _previous); }
    PackAlignment(const PackAlignment&) = delete;
    PackAlignment& operator=(const PackAlignment&) = delete;

private:
    GLint _previous = 4;
};

} // namespace

Texture::Texture() noexcept : _handle(DeleteTexture, "Cannot release a GL texture") {}

Texture::Texture(Texture&& other) noexcept : _handle(std::move(other._handle)) { TakeOver(other); }

Texture& Texture::operator=(Texture&& other) {
    // On self-assignment TakeOver would zero this texture's own fields, since it clears the source
    // after copying.
    if (this != &other) {
        _handle = std::move(other._handle);
        TakeOver(other);
    }
    return *this;
}

// The members beside the name, which moves on its own.
void Texture::TakeOver(Texture& other) noexcept {
    _width = other._width;
    _height = other._height;
    _internalFormat = other._internalFormat;
    _mipmap = other._mipmap;
    other._width = 0;
    other._height = 0;
    other._internalFormat = 0;
    other._mipmap = false;
}

void Texture::Create(int width, int height, const void* data, GLenum format, GLenum type,
                     GLint internalFormat, GLint minFilter, GLint magFilter, GLint wrap) {
    Destroy();
    KOR_GL_CALL(glGenTextures(1, _handle.Replace()), "glGenTextures(1, &_handle)");
    // Binding name 0 would direct the calls below at GL's default texture.
    if (_handle.Get() == 0) {
        KOR_THROW("glGenTextures failed.");
    }
    Bind();
    // Rows of data are read with the context's GL_UNPACK_ALIGNMENT, 4 by default.
    KOR_GL_CALL(glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, format, type, data),
                "glTexImage2D(0x0DE1, 0, internalFormat, width, height, 0, format, type, data)");
    KOR_GL_CALL(glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, minFilter),
                "glTexParameteri(0x0DE1, 0x2801, minFilter)");
    KOR_GL_CALL(glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, magFilter),
                "glTexParameteri(0x0DE1, 0x2800, magFilter)");
    KOR_GL_CALL(glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap), "glTexParameteri(0x0DE1, 0x2802, wrap)");
    KOR_GL_CALL(glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap), "glTexParameteri(0x0DE1, 0x2803, wrap)");
    _width = width;
    _height = height;
    _internalFormat = internalFormat;
    _mipmap = IsMipmapFilter(minFilter) || IsMipmapFilter(magFilter);
    // Without data, level 0 has no contents to build the smaller levels from; HasMipmaps() still
    // reports true then.
    if (_mipmap && data != nullptr) {
        KOR_GL_CALL(glGenerateMipmap(GL_TEXTURE_2D), "glGenerateMipmap(0x0DE1)");
    }
}

void Texture::Destroy() {
    _handle.Reset();
    _width = 0;
    _height = 0;
    _internalFormat = 0;
    _mipmap = false;
}

void Texture::Bind() const {
    KOR_GL_CALL(glBindTexture(GL_TEXTURE_2D, _handle.Get()), "glBindTexture(0x0DE1, _handle)");
}

void Texture::Unbind() const {
    KOR_GL_CALL(glBindTexture(GL_TEXTURE_2D, 0), "glBindTexture(0x0DE1, 0)");
}

void Texture::Read(void* data, GLenum format, GLenum type) const {
    Bind();
    KOR_GL_CALL(glGetTexImage(GL_TEXTURE_2D, 0, format, type, data),
                "glGetTexImage(0x0DE1, 0, format, type, data)");
    Unbind();
}

void Texture::Read(cv::Mat& image, GLenum format, GLenum type) const {
    const int depth = CvDepth(type);
    const int channels = Channels(format);
    const long elementSize = static_cast<long>(channels) * static_cast<long>(CV_ELEM_SIZE1(depth));
    const long rowBytes = AlignedRowSize(_width, format, type);
    // GL writes whole rows back to back, so a view into a larger image cannot be reused.
    if (!image.isContinuous()) {
        image.release();
    }
    // Padding that makes whole pixels is read as extra columns. A GL_RED byte texture 5 pixels
    // wide has 8-byte rows, so 8 columns are read and 5 kept; in GL_BGR its 15 bytes pad to 16, no
    // multiple of 3, and the tight path below runs.
    if (rowBytes % elementSize == 0) {
        image.create(_height, static_cast<int>(rowBytes / elementSize), CV_MAKETYPE(depth, channels));
        Read(image.data, format, type);
        // The view hides the padding but shares the buffer. With padding and several rows it is
        // not continuous, so reading into it again allocates anew.
        image = image.colRange(0, _width);
        return;
    }
    // Pixels of 3 or 6 bytes: a padded row is no whole number of pixels, so the image could
    // not hold what GL writes with its default alignment. Read tightly packed rows instead.
    image.create(_height, _width, CV_MAKETYPE(depth, channels));
    // Must live until Read returns; its destructor then puts the previous alignment back.
    PackAlignment packAlignment(1);
    Read(image.data, format, type);
}

} // namespace Kor::GL
