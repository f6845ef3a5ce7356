#include "Kor/GL/FrameBufferObject.h"

#include <utility>

#include "Kor/GL/Error.h"

namespace Kor::GL {

FrameBufferObject::~FrameBufferObject() {
    try {
        Destroy();
    } catch (const std::exception& error) {
        LogError(error, "Cannot release a GL framebuffer");
    }
}

FrameBufferObject::FrameBufferObject(FrameBufferObject&& other) noexcept
    : _handle(std::exchange(other._handle, 0)) {}

FrameBufferObject& FrameBufferObject::operator=(FrameBufferObject&& other) {
    if (this != &other) {
        Destroy();
        _handle = std::exchange(other._handle, 0);
    }
    return *this;
}

void FrameBufferObject::Create() {
    Destroy();
    KOR_GL_CALL(glGenFramebuffers(1, &_handle), "glGenFramebuffers(1, &_handle)");
    Bind();
}

void FrameBufferObject::Destroy() {
    if (_handle == 0) {
        return;
    }
    KOR_GL_CALL(glDeleteFramebuffers(1, &_handle), "glDeleteFramebuffers(1, &_handle)");
    _handle = 0;
}

void FrameBufferObject::Bind() {
    KOR_GL_CALL(glBindFramebuffer(GL_FRAMEBUFFER, _handle), "glBindFramebuffer(0x8D40, _handle)");
}

void FrameBufferObject::Unbind() {
    KOR_GL_CALL(glBindFramebuffer(GL_FRAMEBUFFER, 0), "glBindFramebuffer(0x8D40, 0)");
}

} // namespace Kor::GL
