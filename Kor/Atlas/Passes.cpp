/*
 * Shared set-up for full-screen 2D passes: a pass-through vertex shader plus the framebuffer and
 * render state such passes need. The framebuffer functions act on whatever is bound to
 * GL_FRAMEBUFFER, so the caller binds its own first.
 */
#include "Kor/Atlas/Passes.h"

#include "Kor/Core/Exception.h"
#include "Kor/GL/Error.h"

namespace Kor::Atlas {

const char* const quadVertexShader = R"(#version 300 es
precision highp float;
layout(location = 0) in vec2 v;
layout(location = 1) in vec2 uvIn;
out vec2 uv;
void main() {
    gl_Position = vec4(v, 0.0, 1.0);
    uv = uvIn;
}
)";

void CheckFramebufferComplete() {
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        KOR_THROW("Framebuffer incomplete: " + Kor::GL::GetFramebufferError(status));
    }
}

void AttachColorTexture(const Kor::GL::Texture& texture) {
    KOR_GL_CALL(glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture.Get(), 0),
                "glFramebufferTexture2D(0x8D40, 0x8CE0, 0x0DE1, _texture.Get(), 0)");
    // The draw buffer list belongs to the bound framebuffer object, so this setting stays with it
    // across later binds.
    const GLenum drawBuffers[] = {GL_COLOR_ATTACHMENT0};
    KOR_GL_CALL(glDrawBuffers(1, drawBuffers), "glDrawBuffers(1, drawBuffers)");
    CheckFramebufferComplete();
}

void DisableDepthTestAndCulling() {
    KOR_GL_CALL(glDisable(GL_DEPTH_TEST), "glDisable(0x0B71)");
    KOR_GL_CALL(glDisable(GL_CULL_FACE), "glDisable(0x0B44)");
}

} // namespace Kor::Atlas
