/*
 * Pairs a colour texture with the framebuffer that draws into it, and rebuilds or releases the two
 * together.
 */
#include "Kor/StructuredLight/RenderTexture.h"

#include "Kor/Core/Exception.h"
#include "Kor/GL/Utility.h"

namespace Kor::StructuredLight {

RenderTexture::~RenderTexture() {
    try {
        // A destructor is noexcept by default, so an exception leaving it would end the program; a
        // failed release is logged instead.
        Destroy();
    } catch (const std::exception& error) {
        Kor::GL::LogReleaseError(error, "Cannot release a render target");
    }
}

void RenderTexture::Create(int width, int height, unsigned int format, unsigned int type, int internalFormat) {
    Destroy();
    _frameBuffer.Create();
    _texture.Create(width, height, nullptr, format, type, internalFormat, GL_NEAREST, GL_NEAREST, GL_CLAMP_TO_EDGE);
    // Attaches to whichever framebuffer is bound at this moment, so the texture must exist and the
    // framebuffer be bound by now.
    KOR_GL_CALL(glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _texture.Get(), 0),
                "glFramebufferTexture2D(0x8D40, 0x8CE0, 0x0DE1, _texture.Get(), 0)");
    const GLenum drawBuffers[] = {GL_COLOR_ATTACHMENT0};
    KOR_GL_CALL(glDrawBuffers(1, drawBuffers), "glDrawBuffers(1, drawBuffers)");
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        KOR_THROW("Framebuffer incomplete: " + Kor::GL::GetFramebufferError(status));
    }
    _frameBuffer.Unbind();
}

void RenderTexture::Destroy() {
    _texture.Destroy();
    _frameBuffer.Destroy();
}

} // namespace Kor::StructuredLight
