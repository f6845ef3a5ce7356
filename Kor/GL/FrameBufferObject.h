#pragma once

#include "Kor/GL/GL.h"
#include "Kor/GL/Name.h"

namespace Kor::GL {

// Owns one framebuffer name; move-only, released with its context current.
class FrameBufferObject {
public:
    FrameBufferObject() noexcept;
    ~FrameBufferObject() = default;
    FrameBufferObject(const FrameBufferObject&) = delete;
    FrameBufferObject& operator=(const FrameBufferObject&) = delete;
    FrameBufferObject(FrameBufferObject&& other) noexcept = default;
    FrameBufferObject& operator=(FrameBufferObject&& other) = default;

    // Replaces any framebuffer held before and leaves the new one bound to GL_FRAMEBUFFER.
    void Create();
    void Destroy();
    void Bind();
    void Unbind();
    GLuint Get() const { return _handle.Get(); }

private:
    Name _handle;
};

} // namespace Kor::GL
