#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "Kor/Core/FileSystem.h"

namespace Kor::Geometry::Asset {

// Buffered writing of a mesh file beside its target; Commit renames it over the target, and
// without Commit the target keeps its old contents. Every write error throws.
class FileWriter {
public:
    explicit FileWriter(const std::string& path) : m_file(path) { m_buffer.reserve(BufferSize); }
    // The file of that name in the folder held open (see FileSystem::AtomicFile).
    FileWriter(const Kor::FileSystem::FolderHandle& folder, const std::string& name) : m_file(folder, name) {
        m_buffer.reserve(BufferSize);
    }
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    void Write(const void* data, std::size_t size) {
        if (m_buffer.size() + size > BufferSize) {
            Flush();
            if (size > BufferSize) {
                m_file.Write(data, size);
                return;
            }
        }
        const char* bytes = static_cast<const char*>(data);
        m_buffer.insert(m_buffer.end(), bytes, bytes + size);
    }
    void Write(const std::string& text) { Write(text.data(), text.size()); }
    template <typename T>
    void Put(const T& value) {
        Write(&value, sizeof value);
    }

    // durable flushes the file to the disk first; scratch files between processes skip that.
    void Commit(bool durable = true) {
        Flush();
        m_file.Commit(durable);
    }

    static constexpr std::size_t BufferSize = 1 << 20;

private:
    void Flush() {
        m_file.Write(m_buffer.data(), m_buffer.size());
        m_buffer.clear();
    }

    Kor::FileSystem::AtomicFile m_file;
    std::vector<char> m_buffer;
};

} // namespace Kor::Geometry::Asset
