#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

#include <glog/logging.h>

namespace Kor::Sorn {

// Runs step for each position in the given order. When one fails, back is run for the positions
// already done, latest first, and the failure is passed on; a failing back is logged and the
// rest are still tried, and the positions it could not put back are collected in stuck.
inline void RunWithRollback(const std::vector<std::size_t>& order, const std::function<void(std::size_t)>& step,
                            const std::function<void(std::size_t)>& back, std::vector<std::size_t>* stuck = nullptr) {
    std::size_t done = 0;
    try {
        for (; done < order.size(); ++done) {
            step(order[done]);
        }
    } catch (...) {
        while (done > 0) {
            --done;
            try {
                back(order[done]);
            } catch (const std::exception& error) {
                LOG(ERROR) << "Cannot put back a change after a failure: " << error.what();
                if (stuck) {
                    stuck->push_back(order[done]);
                }
            }
        }
        throw;
    }
}

// 0, 1, …, count - 1, or the reverse.
inline std::vector<std::size_t> Positions(std::size_t count, bool reverse) {
    std::vector<std::size_t> positions(count);
    for (std::size_t i = 0; i < count; ++i) {
        positions[i] = reverse ? count - 1 - i : i;
    }
    return positions;
}

} // namespace Kor::Sorn
