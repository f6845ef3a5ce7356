#pragma once

#include "Kor/GL/GL.h"

namespace Kor::GL {

// Owns one vertex array name; move-only.
class VertexArrayObject {
public:
    VertexArrayObject() = default;
    ~VertexArrayObject();
    VertexArrayObject(const VertexArrayObject&) = delete;
    VertexArrayObject& operator=(const VertexArrayObject&) = delete;
    VertexArrayObject(VertexArrayObject&& other) noexcept;
    VertexArrayObject& operator=(VertexArrayObject&& other);

    // Replaces any vertex array held before and leaves the new one bound.
    void Create();
    void Destroy();
    void Bind();
    void Unbind();
    GLuint Get() const { return _handle; }

private:
    GLuint _handle = 0;
};

} // namespace Kor::GL
