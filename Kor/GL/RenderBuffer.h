#pragma once

#include "Kor/GL/GL.h"
#include "Kor/GL/Name.h"

namespace Kor::GL {

// Owns one renderbuffer name (a depth attachment, typically); move-only.
class RenderBuffer {
public:
    RenderBuffer() noexcept;
    ~RenderBuffer() = default;
    RenderBuffer(const RenderBuffer&) = delete;
    RenderBuffer& operator=(const RenderBuffer&) = delete;
    RenderBuffer(RenderBuffer&& other) noexcept;
    RenderBuffer& operator=(RenderBuffer&& other);

    // Replaces any renderbuffer held before; leaves the new one bound to GL_RENDERBUFFER.
    void Create(int width, int height, GLenum internalFormat);
    void Destroy();
    void Bind();
    GLuint Get() const { return _handle.Get(); }
    int Width() const { return _width; }
    int Height() const { return _height; }

private:
    Name _handle;
    int _width = 0;
    int _height = 0;
};

} // namespace Kor::GL
