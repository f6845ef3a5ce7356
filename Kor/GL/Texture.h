#pragma once

#include <opencv2/core/mat.hpp>

#include "Kor/GL/GL.h"
#include "Kor/GL/Name.h"

namespace Kor::GL {

// Owns one 2D texture name of the context current on the calling thread. Move-only; must be
// released (Destroy or destruction) while that context is current.
class Texture {
public:
    Texture() noexcept;
    ~Texture() = default;
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    Texture(Texture&& other) noexcept;
    Texture& operator=(Texture&& other);

    // Replaces any texture held before; leaves the new one bound to GL_TEXTURE_2D. Null data
    // allocates storage only.
    void Create(int width, int height, const void* data, GLenum format, GLenum type,
                GLint internalFormat, GLint minFilter, GLint magFilter, GLint wrap);
    void Destroy();
    void Bind() const;
    void Unbind() const;

    // Reads level 0 into a buffer of Height() rows, each Width() pixels of the format and type
    // with its length raised to a multiple of 4 bytes (GL's default pack alignment).
    void Read(void* data, GLenum format, GLenum type) const;
    // Reads level 0 into an image of Height() x Width() pixels; row 0 is texture row 0.
    void Read(cv::Mat& image, GLenum format, GLenum type) const;

    GLuint Get() const { return _handle.Get(); }
    int Width() const { return _width; }
    int Height() const { return _height; }
    int InternalFormat() const { return _internalFormat; }
    bool HasMipmaps() const { return _mipmap; }

private:
    void TakeOver(Texture& other) noexcept;

    Name _handle;
    int _width = 0;
    int _height = 0;
    int _internalFormat = 0;
    bool _mipmap = false;
};

} // namespace Kor::GL
