#pragma once

namespace Kor {

// Owns one POSIX file descriptor and closes it exactly once: when the owner ends, is reset or is
// assigned another one. Move-only; a moved-from owner holds nothing and closes nothing, so a
// descriptor cannot leak on an exception path nor be closed twice (the second close could hit
// a descriptor that another thread has opened under the same number meanwhile).
class UniqueDescriptor {
public:
    UniqueDescriptor() noexcept = default;
    explicit UniqueDescriptor(int descriptor) noexcept : m_descriptor(descriptor) {}
    ~UniqueDescriptor() { Reset(); }
    UniqueDescriptor(const UniqueDescriptor&) = delete;
    UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;
    UniqueDescriptor(UniqueDescriptor&& other) noexcept : m_descriptor(other.Release()) {}
    UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }

    // The descriptor, or -1 when none is held.
    int Get() const noexcept { return m_descriptor; }
    bool IsOpen() const noexcept { return m_descriptor >= 0; }
    // Gives the descriptor up without closing it.
    int Release() noexcept {
        const int descriptor = m_descriptor;
        m_descriptor = -1;
        return descriptor;
    }
    // Closes the descriptor held (its close error is ignored: the descriptor is gone either way
    // on Linux, and retrying could close another one) and holds the given one instead.
    void Reset(int descriptor = -1) noexcept;

private:
    int m_descriptor = -1;
};

} // namespace Kor
