#include "Kor/GL/VertexArrayObject.h"

#include <utility>

#include "Kor/GL/Error.h"

namespace Kor::GL {

VertexArrayObject::~VertexArrayObject() {
    try {
        Destroy();
    } catch (const std::exception& error) {
        LogError(error, "Cannot release a GL vertex array");
    }
}

VertexArrayObject::VertexArrayObject(VertexArrayObject&& other) noexcept
    : _handle(std::exchange(other._handle, 0)) {}

VertexArrayObject& VertexArrayObject::operator=(VertexArrayObject&& other) {
    if (this != &other) {
        Destroy();
        _handle = std::exchange(other._handle, 0);
    }
    return *this;
}

void VertexArrayObject::Create() {
    Destroy();
    KOR_GL_CALL(glGenVertexArrays(1, &_handle), "glGenVertexArrays(1, &_handle)");
    Bind();
}

void VertexArrayObject::Destroy() {
    if (_handle == 0) {
        return;
    }
    KOR_GL_CALL(glDeleteVertexArrays(1, &_handle), "glDeleteVertexArrays(1, &_handle)");
    _handle = 0;
}

void VertexArrayObject::Bind() {
    KOR_GL_CALL(glBindVertexArray(_handle), "glBindVertexArray(_handle)");
}

void VertexArrayObject::Unbind() {
    KOR_GL_CALL(glBindVertexArray(0), "glBindVertexArray(0)");
}

} // namespace Kor::GL
