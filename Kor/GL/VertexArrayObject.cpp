/*
 * Manages a vertex array through a Name that deletes it with Delete; the name is the only state,
 * so the moves can be defaulted.
 */
#include "Kor/GL/VertexArrayObject.h"

#include "Kor/GL/Error.h"

namespace Kor::GL {

namespace {

void Delete(GLuint name) { KOR_GL_CALL(glDeleteVertexArrays(1, &name), "glDeleteVertexArrays(1, &_handle)"); }

} // namespace

VertexArrayObject::VertexArrayObject() noexcept : _handle(Delete, "Cannot release a GL vertex array") {}

void VertexArrayObject::Create() {
    Destroy();
    KOR_GL_CALL(glGenVertexArrays(1, _handle.Replace()), "glGenVertexArrays(1, &_handle)");
    // A name from glGenVertexArrays becomes a vertex array only when first bound; attribute setup
    // that follows is recorded in it.
    Bind();
}

void VertexArrayObject::Destroy() { _handle.Reset(); }

void VertexArrayObject::Bind() {
    KOR_GL_CALL(glBindVertexArray(_handle.Get()), "glBindVertexArray(_handle)");
}

void VertexArrayObject::Unbind() {
    KOR_GL_CALL(glBindVertexArray(0), "glBindVertexArray(0)");
}

} // namespace Kor::GL
