#pragma once

#include <cstddef>
#include <string>

namespace Kor {

// Logs at ERROR the failures of the items of one request that goes on past them: the first few
// each on a line of its own, the rest as one line when the request is done, so that a request
// naming a million bad items writes a few lines instead of a million.
class FailureLog {
public:
    // Each line starts with the prefix, followed by the item and the failure text.
    explicit FailureLog(std::string prefix, std::size_t itemsLogged = 10);
    ~FailureLog();
    FailureLog(const FailureLog&) = delete;
    FailureLog& operator=(const FailureLog&) = delete;

    void Add(const std::string& item, const std::string& failure);

private:
    std::string m_prefix;
    std::size_t m_itemsLogged;
    std::size_t m_count = 0;
    std::string m_lastItem;
    std::string m_lastFailure;
};

} // namespace Kor
