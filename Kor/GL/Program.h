#pragma once

#include "Kor/GL/GL.h"
#include "Kor/GL/Name.h"

namespace Kor::GL {

// Owns one linked shader program (from CreateProgram); move-only.
class Program {
public:
    Program() noexcept : Program(0) {}
    // Takes over a program name made by CreateProgram.
    explicit Program(GLuint program) noexcept;
    ~Program() = default;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    Program(Program&& other) noexcept = default;
    Program& operator=(Program&& other) = default;
    // Releases the program held before, then takes over the new one.
    Program& operator=(GLuint program);

    void Destroy();
    void Use();
    // Throws when the program has no active uniform of that name.
    int GetUniformLocation(const char* name);
    GLuint Get() const { return _handle.Get(); }

private:
    Name _handle;
};

} // namespace Kor::GL
