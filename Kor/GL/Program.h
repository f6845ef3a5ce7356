#pragma once

#include "Kor/GL/GL.h"

namespace Kor::GL {

// Owns one linked shader program (from CreateProgram); move-only.
class Program {
public:
    Program() = default;
    // Takes over a program name made by CreateProgram.
    explicit Program(GLuint program) : _handle(program) {}
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    Program(Program&& other) noexcept;
    Program& operator=(Program&& other);
    // Releases the program held before, then takes over the new one.
    Program& operator=(GLuint program);

    void Destroy();
    void Use();
    // Throws when the program has no active uniform of that name.
    int GetUniformLocation(const char* name);
    GLuint Get() const { return _handle; }

private:
    GLuint _handle = 0;
};

} // namespace Kor::GL
