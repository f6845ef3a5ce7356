/*
 * Turns a connection's text frames into short records and keeps them per link, in the order they
 * are noted. Note parses a frame before it takes the mutex, then appends the record to the
 * connection's open link. Close marks that link as closed, and Json copies the whole state out
 * under the same mutex.
 */
#include "LinkRecords.h"

#include "Kor/WebSocket/Connection.h"

namespace Kor::Testing {

namespace {

// The record of a frame, null for one that is not recorded.
nlohmann::json Recorded(const nlohmann::json& frame) {
    if (!frame.is_object()) {
        return nullptr;
    }
    if (const auto task = frame.find("Task"); task != frame.end() && task->is_object()) {
        // A type that is no string is kept as its JSON text: 5 becomes "5", a missing one "null".
        const auto type = task->value("Type", nlohmann::json());
        return {type.is_string() ? type : nlohmann::json(type.dump()), task->value("Input", nlohmann::json())};
    }
    if (const auto cancelled = frame.find("CancelTasks"); cancelled != frame.end()) {
        return {"CancelTasks", *cancelled};
    }
    if (frame.contains("CancelAllTasks")) {
        return {"CancelAllTasks", nullptr};
    }
    return nullptr;
}

} // namespace

// The caller holds m_mutex. Closed links are passed over, so records after Close need a new link.
LinkRecords::Link* LinkRecords::Open(const std::weak_ptr<void>& connection) {
    for (auto& link : m_links) {
        if (!link.closed && WebSocket::SameConnection(link.connection, connection)) {
            return &link;
        }
    }
    return nullptr;
}

void LinkRecords::Note(const std::weak_ptr<void>& connection, const std::string& text) {
    // With exceptions off, malformed text parses to a discarded value, which is no object and so
    // is not recorded.
    auto recorded = Recorded(nlohmann::json::parse(text, nullptr, false));
    if (recorded.is_null()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto* link = Open(connection);
    if (link == nullptr) {
        if (recorded.at(0) != "GetProtocolInfo") {
            return;
        }
        m_links.push_back({connection});
        link = &m_links.back();
    }
    link->frames.push_back(std::move(recorded));
}

void LinkRecords::Close(const std::weak_ptr<void>& connection) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (auto* link = Open(connection)) {
        link->closed = true;
    }
}

nlohmann::json LinkRecords::Json() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto links = nlohmann::json::array();
    for (const auto& link : m_links) {
        links.push_back({{"frames", link.frames}, {"closed", link.closed}});
    }
    return links;
}

} // namespace Kor::Testing
