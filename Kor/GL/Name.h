#pragma once

#include "Kor/GL/GL.h"

namespace Kor::GL {

// Owns one GL object name and deletes it exactly once, with its context current, through the
// function the owning class gives. Move-only: a moved-from owner holds 0 and deletes nothing.
class Name {
public:
    // Deletes one name; throws when GL reports an error.
    using Deleter = void (*)(GLuint name);

    // releaseError is logged with the error when the destructor cannot delete the name, e.g.
    // "Cannot release a GL texture"; it must outlive the owner (a string literal).
    Name(Deleter deleter, const char* releaseError, GLuint name = 0) noexcept
        : m_deleter(deleter), m_releaseError(releaseError), m_name(name) {}
    ~Name();
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
    Name(Name&& other) noexcept;
    // Deletes the name held before.
    Name& operator=(Name&& other);

    GLuint Get() const noexcept { return m_name; }
    // Deletes the name held and holds the given one instead; holding it already does nothing.
    // The name is given up before it is deleted, so a failed delete is never repeated.
    void Reset(GLuint name = 0);
    // Deletes the name held and returns the place where a glGen* call writes the new one.
    GLuint* Replace() {
        Reset();
        return &m_name;
    }

private:
    Deleter m_deleter;
    const char* m_releaseError;
    GLuint m_name;
};

} // namespace Kor::GL
