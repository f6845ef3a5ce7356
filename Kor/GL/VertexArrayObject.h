#pragma once

#include "Kor/GL/GL.h"
#include "Kor/GL/Name.h"

namespace Kor::GL {

// Owns one vertex array name; move-only.
class VertexArrayObject {
public:
    VertexArrayObject() noexcept;
    ~VertexArrayObject() = default;
    VertexArrayObject(const VertexArrayObject&) = delete;
    VertexArrayObject& operator=(const VertexArrayObject&) = delete;
    VertexArrayObject(VertexArrayObject&& other) noexcept = default;
    VertexArrayObject& operator=(VertexArrayObject&& other) = default;

    // Replaces any vertex array held before and leaves the new one bound.
    void Create();
    void Destroy();
    void Bind();
    void Unbind();
    GLuint Get() const { return _handle.Get(); }

private:
    Name _handle;
};

} // namespace Kor::GL
