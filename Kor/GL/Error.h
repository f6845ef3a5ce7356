#pragma once

#include <string>

#include "Kor/GL/GL.h"

namespace Kor::GL {

// "GL_INVALID_ENUM" and the like; codes outside the table as unsigned decimal numbers.
std::string GetErrorString(GLenum code);
// "GL_FRAMEBUFFER_UNSUPPORTED" and the like; other states (complete among them) as numbers.
std::string GetFramebufferError(GLenum status);

// Takes one code from the GL error queue and throws "<callText> generated error: <name>" with
// the caller's source position when it is not GL_NO_ERROR.
void CheckError(const char* callText, const char* file, int line);

// Logs instead of throwing: for releases that run in destructors. Not named LogError, which
// Open3D's headers define as a macro.
void LogReleaseError(const std::exception& error, const char* what) noexcept;

} // namespace Kor::GL

// Runs a GL call and reports an error it raised under the call's own text, which is what
// users and logs see, so the text is written out rather than derived from the code.
#define KOR_GL_CALL(call, callText)                                                            \
    do {                                                                                       \
        call;                                                                                  \
        ::Kor::GL::CheckError(callText, __FILE__, __LINE__);                                   \
    } while (false)
