#pragma once

#include "Kor/GL/GL.h"
#include "Kor/GL/Texture.h"

namespace Kor::Testing {

// What GL itself holds of a texture (not the wrapper's record): a level-0 parameter such as
// GL_TEXTURE_INTERNAL_FORMAT or GL_TEXTURE_RED_SIZE.
inline GLint TextureParameter(const Kor::GL::Texture& texture, GLenum parameter) {
    GLint value = 0;
    glBindTexture(GL_TEXTURE_2D, texture.Get());
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, parameter, &value);
    glBindTexture(GL_TEXTURE_2D, 0);
    return value;
}

} // namespace Kor::Testing
