/*
 * Creates, binds and deletes one framebuffer, whose name is held by a Name that calls Delete on
 * release. GL errors throw, except in the destructor, where Name logs them.
 */
#include "Kor/GL/FrameBufferObject.h"

#include "Kor/GL/Error.h"

namespace Kor::GL {

namespace {

void Delete(GLuint name) { KOR_GL_CALL(glDeleteFramebuffers(1, &name), "glDeleteFramebuffers(1, &_handle)"); }

} // namespace

FrameBufferObject::FrameBufferObject() noexcept : _handle(Delete, "Cannot release a GL framebuffer") {}

void FrameBufferObject::Create() {
    Destroy();
    KOR_GL_CALL(glGenFramebuffers(1, _handle.Replace()), "glGenFramebuffers(1, &_handle)");
    // glGenFramebuffers only reserves a name; the first bind makes the framebuffer object itself.
    Bind();
}

void FrameBufferObject::Destroy() { _handle.Reset(); }

void FrameBufferObject::Bind() {
    KOR_GL_CALL(glBindFramebuffer(GL_FRAMEBUFFER, _handle.Get()), "glBindFramebuffer(0x8D40, _handle)");
}

void FrameBufferObject::Unbind() {
    KOR_GL_CALL(glBindFramebuffer(GL_FRAMEBUFFER, 0), "glBindFramebuffer(0x8D40, 0)");
}

} // namespace Kor::GL
