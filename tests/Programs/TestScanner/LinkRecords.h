#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kor::Testing {

// What each link of a peer brought the test scanner, frame by frame as the frames arrived, and
// whether the link has closed: tests of a link change see in it what reached the old scanner
// before its link went, which the journal, written as the task lane gets to each task, cannot
// tell. A link begins with a "GetProtocolInfo" task frame, which peers send first; the test's own
// connections, which never send one, are not recorded.
class LinkRecords {
public:
    // A text frame of the connection: a task as [type, input], a cancellation as ["CancelTasks",
    // its list] or ["CancelAllTasks", null]; buffer headers and frames that are no JSON object
    // are left out.
    void Note(const std::weak_ptr<void>& connection, const std::string& text);
    void Close(const std::weak_ptr<void>& connection);
    // [{"frames": [...], "closed": bool}, ...], in the order the links began.
    nlohmann::json Json() const;

private:
    struct Link {
        std::weak_ptr<void> connection;
        nlohmann::json frames = nlohmann::json::array();
        bool closed = false;
    };

    Link* Open(const std::weak_ptr<void>& connection);

    mutable std::mutex m_mutex;
    std::vector<Link> m_links;
};

} // namespace Kor::Testing
