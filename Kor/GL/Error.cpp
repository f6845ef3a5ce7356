/*
 * Turns GL codes into the names of their constants and GL errors into exceptions. KOR_GL_CALL runs
 * CheckError after its call, while destructors hand a caught exception to LogReleaseError.
 */
#include "Kor/GL/Error.h"

#include <glog/logging.h>

#include "Kor/Core/Exception.h"

namespace Kor::GL {

std::string GetErrorString(GLenum code) {
    switch (code) {
    case GL_NO_ERROR: return "GL_NO_ERROR";
    case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
    case GL_STACK_OVERFLOW: return "GL_STACK_OVERFLOW";
    case GL_STACK_UNDERFLOW: return "GL_STACK_UNDERFLOW";
    case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
    // GL_INVALID_FRAMEBUFFER_OPERATION, for one, is not listed and comes out as "1286".
    default: return std::to_string(static_cast<unsigned int>(code));
    }
}

std::string GetFramebufferError(GLenum status) {
    switch (status) {
    case GL_FRAMEBUFFER_UNDEFINED: return "GL_FRAMEBUFFER_UNDEFINED";
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT: return "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT";
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT: return "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT";
    case GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER: return "GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER";
    case GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER: return "GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER";
    case GL_FRAMEBUFFER_UNSUPPORTED: return "GL_FRAMEBUFFER_UNSUPPORTED";
    case GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE: return "GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE";
    case GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS: return "GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS";
    default: return std::to_string(static_cast<unsigned int>(status));
    }
}

void CheckError(const char* callText, const char* file, int line) {
    // Reading the code also clears it. An error left by an earlier unchecked call would therefore
    // be reported here, under this call's text.
    const GLenum code = glGetError();
    if (code != GL_NO_ERROR) {
        throw Exception(std::string(callText) + " generated error: " + GetErrorString(code), file, line);
    }
}

void LogReleaseError(const std::exception& error, const char* what) noexcept {
    try {
        LOG(ERROR) << what << ": " << error.what();
    } catch (...) {
    }
}

} // namespace Kor::GL
