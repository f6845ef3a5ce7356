/*
 * Wraps a linked shader program whose name sits in a Name that releases it through Delete, so
 * assignment and moves need no GL calls of their own.
 */
#include "Kor/GL/Program.h"

#include <string>

#include "Kor/Core/Exception.h"
#include "Kor/GL/Error.h"

namespace Kor::GL {

namespace {

void Delete(GLuint name) { KOR_GL_CALL(glDeleteProgram(name), "glDeleteProgram(_handle)"); }

} // namespace

Program::Program(GLuint program) noexcept : _handle(Delete, "Cannot release a GL program", program) {}

Program& Program::operator=(GLuint program) {
    _handle.Reset(program);
    return *this;
}

void Program::Destroy() { _handle.Reset(); }

void Program::Use() {
    KOR_GL_CALL(glUseProgram(_handle.Get()), "glUseProgram(_handle)");
}

int Program::GetUniformLocation(const char* name) {
    const int location = glGetUniformLocation(_handle.Get(), name);
    // GL gives -1 both for an unknown name and for a uniform the linker dropped as unused, so a
    // declared but unused uniform throws too.
    if (location < 0) {
        KOR_THROW("Cannot get GL uniform location for variable '" + std::string(name) + "'");
    }
    return location;
}

} // namespace Kor::GL
