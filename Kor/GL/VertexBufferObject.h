#pragma once

#include "Kor/GL/GL.h"
#include "Kor/GL/Name.h"

namespace Kor::GL {

// Owns one buffer object name and remembers the target it was created for; move-only.
class VertexBufferObject {
public:
    VertexBufferObject() noexcept;
    ~VertexBufferObject() = default;
    VertexBufferObject(const VertexBufferObject&) = delete;
    VertexBufferObject& operator=(const VertexBufferObject&) = delete;
    VertexBufferObject(VertexBufferObject&& other) noexcept;
    VertexBufferObject& operator=(VertexBufferObject&& other);

    // Replaces any buffer held before, binds the new one to target and fills it.
    void Create(GLenum target, GLsizeiptr size, const void* data, GLenum usage);
    void Destroy();
    void Bind();
    GLuint Get() const { return _handle.Get(); }
    GLenum Target() const { return _target; }

private:
    Name _handle;
    GLenum _target = 0;
};

} // namespace Kor::GL
