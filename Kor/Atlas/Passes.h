#pragma once

#include "Kor/GL/GL.h"
#include "Kor/GL/Texture.h"

namespace Kor::Atlas {

// The vertex shader of the full-screen 2D passes of the blending and hole-filling engines: the
// quad's position at attribute 0 and its texture coordinate at attribute 1.
extern const char* const quadVertexShader;

// Throws "Framebuffer incomplete: ..." unless the bound framebuffer is complete.
void CheckFramebufferComplete();

// Attaches the texture as the only colour target of the bound framebuffer, which must then be
// complete.
void AttachColorTexture(const Kor::GL::Texture& texture);

// Disables the depth test and face culling that the render engine leaves on.
void DisableDepthTestAndCulling();

} // namespace Kor::Atlas
