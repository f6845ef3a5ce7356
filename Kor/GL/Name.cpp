/*
 * Deletes and transfers a GL name so that one owner at a time holds it.
 */
#include "Kor/GL/Name.h"

#include <exception>
#include <utility>

#include "Kor/GL/Error.h"

namespace Kor::GL {

Name::~Name() {
    try {
        Reset();
    } catch (const std::exception& error) {
        LogReleaseError(error, m_releaseError);
    }
}

Name::Name(Name&& other) noexcept
    : m_deleter(other.m_deleter), m_releaseError(other.m_releaseError), m_name(std::exchange(other.m_name, 0)) {}

// If deleting the old name throws, the other owner still has its name and this one holds 0.
Name& Name::operator=(Name&& other) {
    if (this != &other) {
        Reset();
        m_deleter = other.m_deleter;
        m_releaseError = other.m_releaseError;
        m_name = std::exchange(other.m_name, 0);
    }
    return *this;
}

void Name::Reset(GLuint name) {
    // Without this check, resetting to the held name would delete it and keep it.
    if (name == m_name) {
        return;
    }
    const GLuint previous = std::exchange(m_name, name);
    if (previous != 0) {
        m_deleter(previous);
    }
}

} // namespace Kor::GL
