/*
 * Manages a buffer name together with the target that Bind uses, which is 0 until Create sets it,
 * so Create must come before Bind.
 */
#include "Kor/GL/VertexBufferObject.h"

#include <utility>

#include "Kor/GL/Error.h"

namespace Kor::GL {

namespace {

void Delete(GLuint name) { KOR_GL_CALL(glDeleteBuffers(1, &name), "glDeleteBuffers(1, &_handle)"); }

} // namespace

VertexBufferObject::VertexBufferObject() noexcept : _handle(Delete, "Cannot release a GL buffer") {}

VertexBufferObject::VertexBufferObject(VertexBufferObject&& other) noexcept
    : _handle(std::move(other._handle)), _target(std::exchange(other._target, 0)) {}

VertexBufferObject& VertexBufferObject::operator=(VertexBufferObject&& other) {
    if (this != &other) {
        _handle = std::move(other._handle);
        // Moving a GLenum would leave its value in the source, so it is cleared explicitly.
        _target = std::exchange(other._target, 0);
    }
    return *this;
}

void VertexBufferObject::Create(GLenum target, GLsizeiptr size, const void* data, GLenum usage) {
    Destroy();
    KOR_GL_CALL(glGenBuffers(1, _handle.Replace()), "glGenBuffers(1, &_handle)");
    // Bind reads _target, so it is set first; glBufferData then fills the buffer bound there.
    _target = target;
    Bind();
    KOR_GL_CALL(glBufferData(_target, size, data, usage), "glBufferData(_target, size, data, usage)");
}

// Only the name is released; Target() keeps reporting the last target.
void VertexBufferObject::Destroy() { _handle.Reset(); }

void VertexBufferObject::Bind() {
    KOR_GL_CALL(glBindBuffer(_target, _handle.Get()), "glBindBuffer(_target, _handle)");
}

} // namespace Kor::GL
