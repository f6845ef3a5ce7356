#include "Kor/GL/VertexBufferObject.h"

#include <utility>

#include "Kor/GL/Error.h"

namespace Kor::GL {

VertexBufferObject::~VertexBufferObject() {
    try {
        Destroy();
    } catch (const std::exception& error) {
        LogError(error, "Cannot release a GL buffer");
    }
}

VertexBufferObject::VertexBufferObject(VertexBufferObject&& other) noexcept
    : _handle(std::exchange(other._handle, 0)), _target(std::exchange(other._target, 0)) {}

VertexBufferObject& VertexBufferObject::operator=(VertexBufferObject&& other) {
    if (this != &other) {
        Destroy();
        _handle = std::exchange(other._handle, 0);
        _target = std::exchange(other._target, 0);
    }
    return *this;
}

void VertexBufferObject::Create(GLenum target, GLsizeiptr size, const void* data, GLenum usage) {
    Destroy();
    KOR_GL_CALL(glGenBuffers(1, &_handle), "glGenBuffers(1, &_handle)");
    _target = target;
    Bind();
    KOR_GL_CALL(glBufferData(_target, size, data, usage), "glBufferData(_target, size, data, usage)");
}

void VertexBufferObject::Destroy() {
    if (_handle == 0) {
        return;
    }
    KOR_GL_CALL(glDeleteBuffers(1, &_handle), "glDeleteBuffers(1, &_handle)");
    _handle = 0;
}

void VertexBufferObject::Bind() {
    KOR_GL_CALL(glBindBuffer(_target, _handle), "glBindBuffer(_target, _handle)");
}

} // namespace Kor::GL
