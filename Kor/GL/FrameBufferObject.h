#pragma once

#include "Kor/GL/GL.h"

namespace Kor::GL {

// Owns one framebuffer name; move-only, released with its context current.
class FrameBufferObject {
public:
    FrameBufferObject() = default;
    ~FrameBufferObject();
    FrameBufferObject(const FrameBufferObject&) = delete;
    FrameBufferObject& operator=(const FrameBufferObject&) = delete;
    FrameBufferObject(FrameBufferObject&& other) noexcept;
    FrameBufferObject& operator=(FrameBufferObject&& other);

    // Replaces any framebuffer held before and leaves the new one bound to GL_FRAMEBUFFER.
    void Create();
    void Destroy();
    void Bind();
    void Unbind();
    GLuint Get() const { return _handle; }

private:
    GLuint _handle = 0;
};

} // namespace Kor::GL
