#pragma once

#include <filesystem>

namespace Kor::Testing {

// Makes the directory the process's working directory while it lives, then restores the old one.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& directory) : m_previous(std::filesystem::current_path()) {
        std::filesystem::current_path(directory);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;
    // A destructor must not throw; a test that lost its old directory fails on its own.
    ~WorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(m_previous, ignored);
    }

private:
    std::filesystem::path m_previous;
};

} // namespace Kor::Testing
