#pragma once

#include "Kor/GL/GL.h"

namespace Kor::Testing {

// The GL object names alive in the current context, of every kind the atlas engines make.
// Names are small integers handed out from 1, so probing the first few thousand finds them all
// in a test process.
inline int LiveGLNames() {
    int count = 0;
    for (GLuint name = 1; name < 4096; ++name) {
        count += glIsTexture(name) + glIsFramebuffer(name) + glIsRenderbuffer(name) + glIsBuffer(name) +
                 glIsVertexArray(name) + glIsProgram(name) + glIsShader(name) + glIsSampler(name);
    }
    return count;
}

} // namespace Kor::Testing
