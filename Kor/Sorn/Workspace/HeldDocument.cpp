#include "Kor/Sorn/Workspace/HeldDocument.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <sys/stat.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/JsonText.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"

namespace Kor::Sorn {

HeldDocument::HeldDocument(const FileSystem::FolderHandle& folder, const std::string& name)
    : m_name(name), m_path(folder.PathOf(name)) {
    m_folder = folder.Again(m_stop.error);
    m_stop.path = folder.Path();
}

namespace {

// The path's folder and the name of its entry; false when the path names no entry of its own.
bool Split(const std::string& path, std::string& folder, std::string& name) {
    const std::size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    return !name.empty() && name != "." && name != "..";
}

} // namespace

HeldDocument::HeldDocument(const std::string& path) : m_path(path) {
    std::string folder;
    if (!Split(path, folder, m_name)) {
        m_stop = {EINVAL, path};
        return;
    }
    m_folder = FileSystem::FolderHandle::Open(folder, m_stop.error);
    m_stop.path = folder;
}

HeldDocument::HeldDocument(const Workspace& workspace, const std::string& path) : m_path(path) {
    std::string folder;
    if (!Split(path, folder, m_name)) {
        m_stop = {EINVAL, path};
        return;
    }
    m_folder = workspace.FolderBelowRoot(folder, m_stop);
}

void HeldDocument::Refuse() const {
    KOR_THROW(CannotUse(m_path, m_stop));
}

int HeldDocument::Open(UniqueDescriptor& file, std::string& link) const {
    if (m_stop.error == ENOTDIR) {
        return ENOENT;
    }
    if (m_stop.error != 0) {
        link = m_stop.path;
        return m_stop.error;
    }
    link = m_path;
    // Looked at before anything opens it: a socket cannot be opened, opening a device may act on
    // it, and a named pipe waits for a writer. Each is named as what it is.
    struct stat examined {};
    if (const int error = m_folder.Status(m_name, examined)) {
        return error;
    }
    if (S_ISLNK(examined.st_mode)) {
        return ELOOP;
    }
    if (const std::string refusal = FileSystem::NotAFile(m_path, examined.st_mode); !refusal.empty()) {
        KOR_THROW(refusal);
    }
    // Without waiting, and never as a controlling terminal: what is swapped in after the look is
    // named by the reader from what was opened.
    return m_folder.OpenFile(m_name, O_RDONLY | O_NONBLOCK | O_NOCTTY, file);
}

int HeldDocument::KeepAside(const std::string& keptName, std::string& taken) const {
    return m_stop.error != 0 ? m_stop.error : FileSystem::KeepAside(m_folder, m_name, keptName, taken);
}

void HeldDocument::Write(const json& document, int indent) const {
    if (m_stop.error == ENOENT) {
        // Creating the file is the step that fails, as for any file written whole through a
        // temporary file beside it: the sentence names the folder it was to be created in.
        std::string folder;
        std::string name;
        Split(m_path, folder, name);
        KOR_THROW(CannotCreateIn(folder, m_stop));
    }
    if (m_stop.error != 0) {
        Refuse();
    }
    // Serialised first: a document that could not be read back touches no file.
    const std::string text = JsonText(m_path, document, indent);
    // The new file would take a link's place rather than write behind it; the link is refused all
    // the same, as it is on the way to any other file.
    struct stat status {};
    if (m_folder.Status(m_name, status) == 0 && S_ISLNK(status.st_mode)) {
        KOR_THROW(CannotUse(m_path, {ELOOP, m_path}));
    }
    FileSystem::AtomicFile file(m_folder, m_name);
    file.Write(text);
    file.Commit();
}

HeldDocument::Found HeldDocument::ReadFound(json& document, std::string& refusal) const {
    UniqueDescriptor file;
    std::string link;
    const int error = Open(file, link);
    if (error == ENOENT) {
        return Found::None;
    }
    if (error == ELOOP) {
        refusal = CannotUse(m_path, {ELOOP, link});
        return Found::Link;
    }
    if (error != 0) {
        KOR_THROW("Cannot read " + m_path + ": " + std::strerror(error) + ".");
    }
    ReadJson(m_path, file.Get(), document);
    return Found::Document;
}

bool HeldDocument::Read(json& document) const {
    std::string refusal;
    const Found found = ReadFound(document, refusal);
    if (found == Found::Link) {
        KOR_THROW(refusal);
    }
    return found == Found::Document;
}

bool HeldDocument::ReadUsable(const std::string& keptName, const UnusableDocument& words,
                              const std::function<void(const json&)>& use) const {
    const auto start = [&](const std::string& failure) {
        return std::string("The ") + words.what + " in " + EscapedControls(m_path) + " cannot be " + words.verb + " (" +
               EscapedControls(failure) + ")";
    };
    const std::string defaults = std::string("the default ") + words.defaults + " are used.";
    std::string failure;
    try {
        json document;
        std::string refusal;
        const Found found = ReadFound(document, refusal);
        if (found == Found::Link) {
            LOG(WARNING) << start(refusal) << "; " << defaults;
        }
        if (found != Found::Document) {
            return false;
        }
        use(document);
        return true;
    } catch (const std::exception& thrown) {
        failure = thrown.what();
    }
    const std::string folder = m_path.substr(0, m_path.size() - m_name.size());
    std::string taken;
    if (const int renamed = KeepAside(keptName, taken)) {
        LOG(ERROR) << start(failure) << " and "
                   << EscapedControls(FileSystem::KeepAsideRefusal(folder + keptName, renamed)) << "; " << defaults;
    } else {
        LOG(WARNING) << start(failure) << "; the file is kept as " << EscapedControls(folder + taken) << " and "
                     << defaults;
    }
    return false;
}

} // namespace Kor::Sorn
