#include "Kor/Core/FailureLog.h"

#include <glog/logging.h>

namespace Kor {

FailureLog::FailureLog(std::string prefix, std::size_t itemsLogged)
    : m_prefix(std::move(prefix)), m_itemsLogged(itemsLogged) {}

FailureLog::~FailureLog() {
    if (m_count <= m_itemsLogged) {
        return;
    }
    try {
        LOG(ERROR) << m_prefix << "… " << m_count - m_itemsLogged << " more failed, the last of them " << m_lastItem
                   << " : " << m_lastFailure;
    } catch (...) {
        // Logging is all this object does; a destructor must not throw on its failure.
    }
}

void FailureLog::Add(const std::string& item, const std::string& failure) {
    ++m_count;
    if (m_count <= m_itemsLogged) {
        LOG(ERROR) << m_prefix << item << " : " << failure;
        return;
    }
    m_lastItem = item;
    m_lastFailure = failure;
}

} // namespace Kor
