#include "Kor/GL/Program.h"

#include <string>
#include <utility>

#include "Kor/Core/Exception.h"
#include "Kor/GL/Error.h"

namespace Kor::GL {

Program::~Program() {
    try {
        Destroy();
    } catch (const std::exception& error) {
        LogError(error, "Cannot release a GL program");
    }
}

Program::Program(Program&& other) noexcept : _handle(std::exchange(other._handle, 0)) {}

Program& Program::operator=(Program&& other) {
    if (this != &other) {
        Destroy();
        _handle = std::exchange(other._handle, 0);
    }
    return *this;
}

Program& Program::operator=(GLuint program) {
    if (program != _handle) {
        Destroy();
        _handle = program;
    }
    return *this;
}

void Program::Destroy() {
    if (_handle == 0) {
        return;
    }
    KOR_GL_CALL(glDeleteProgram(_handle), "glDeleteProgram(_handle)");
    _handle = 0;
}

void Program::Use() {
    KOR_GL_CALL(glUseProgram(_handle), "glUseProgram(_handle)");
}

int Program::GetUniformLocation(const char* name) {
    const int location = glGetUniformLocation(_handle, name);
    if (location < 0) {
        KOR_THROW("Cannot get GL uniform location for variable '" + std::string(name) + "'");
    }
    return location;
}

} // namespace Kor::GL
