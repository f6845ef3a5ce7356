#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "Kor/Core/String.h"

namespace Kor::Sorn {

// 0, 1, …, count - 1, or the reverse.
inline std::vector<std::size_t> Positions(std::size_t count, bool reverse) {
    std::vector<std::size_t> positions(count);
    for (std::size_t i = 0; i < count; ++i) {
        positions[i] = reverse ? count - 1 - i : i;
    }
    return positions;
}

// The steps of one change as they are done, each with what takes it back and, where something is
// left over once the whole change stands, what tidies that away. Unless the change is committed,
// its steps are taken back, latest first, when the object goes: a step that cannot be taken back
// is logged and the earlier ones are still taken back. Commit runs the
// tidy-ups instead, in order, logging their failures, since the change stands either way.
class Rollback {
public:
    Rollback() = default;
    // Sets *stuck when a step cannot be taken back.
    explicit Rollback(bool* stuck) : m_stuck(stuck) {}
    ~Rollback() {
        if (!m_committed) {
            TakeBack();
        }
    }
    Rollback(const Rollback&) = delete;
    Rollback& operator=(const Rollback&) = delete;

    void Done(std::function<void()> back, std::function<void()> tidy = {}) {
        m_steps.push_back({std::move(back), std::move(tidy)});
    }

    void Commit() noexcept {
        m_committed = true;
        for (const auto& step : m_steps) {
            if (!step.tidy) {
                continue;
            }
            try {
                step.tidy();
            } catch (const std::exception& error) {
                LOG(WARNING) << "Cannot tidy up after a change: " << EscapedControls(error.what());
            }
        }
        m_steps.clear();
    }

private:
    struct Step {
        std::function<void()> back;
        std::function<void()> tidy;
    };

    void TakeBack() noexcept {
        while (!m_steps.empty()) {
            try {
                m_steps.back().back();
            } catch (const std::exception& error) {
                LOG(ERROR) << "Cannot put back a change after a failure: " << EscapedControls(error.what());
                if (m_stuck) {
                    *m_stuck = true;
                }
            }
            m_steps.pop_back();
        }
    }

    std::vector<Step> m_steps;
    bool m_committed = false;
    bool* m_stuck = nullptr;
};

} // namespace Kor::Sorn
