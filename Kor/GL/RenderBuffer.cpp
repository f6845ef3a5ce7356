/*
 * Keeps a renderbuffer name together with the size of its storage, changing both in Create,
 * Destroy and the moves, so that Width() and Height() describe the name held and are 0 after
 * Destroy.
 */
#include "Kor/GL/RenderBuffer.h"

#include <utility>

#include "Kor/GL/Error.h"

namespace Kor::GL {

namespace {

void Delete(GLuint name) { KOR_GL_CALL(glDeleteRenderbuffers(1, &name), "glDeleteRenderbuffers(1, &_handle)"); }

} // namespace

RenderBuffer::RenderBuffer() noexcept : _handle(Delete, "Cannot release a GL renderbuffer") {}

// A default move would leave the ints in the source, so they are exchanged for 0 and it no longer
// reports storage it gave away.
RenderBuffer::RenderBuffer(RenderBuffer&& other) noexcept
    : _handle(std::move(other._handle)),
      _width(std::exchange(other._width, 0)),
      _height(std::exchange(other._height, 0)) {}

RenderBuffer& RenderBuffer::operator=(RenderBuffer&& other) {
    if (this != &other) {
        _handle = std::move(other._handle);
        _width = std::exchange(other._width, 0);
        _height = std::exchange(other._height, 0);
    }
    return *this;
}

void RenderBuffer::Create(int width, int height, GLenum internalFormat) {
    Destroy();
    KOR_GL_CALL(glGenRenderbuffers(1, _handle.Replace()), "glGenRenderbuffers(1, &_handle)");
    // glRenderbufferStorage works on the bound renderbuffer, so the new name is bound first.
    Bind();
    KOR_GL_CALL(glRenderbufferStorage(GL_RENDERBUFFER, internalFormat, width, height),
                "glRenderbufferStorage(0x8D41, internalFormat, width, height)");
    _width = width;
    _height = height;
}

void RenderBuffer::Destroy() {
    _handle.Reset();
    _width = 0;
    _height = 0;
}

void RenderBuffer::Bind() {
    KOR_GL_CALL(glBindRenderbuffer(GL_RENDERBUFFER, _handle.Get()), "glBindRenderbuffer(0x8D41, _handle)");
}

} // namespace Kor::GL
