/*
 * Checks the task table while compiling and answers lookups in it by task name. The route of a
 * task follows from its row, and whether it is relayed follows from that route and the passthrough
 * mode.
 */
#include "Kor/Sorn/Server/TaskTable.h"

#include <cstddef>
#include <iterator>
#include <map>

namespace Kor::Sorn::TaskTable {
namespace {

// Each task expands to +1, so three tasks would give 0 +1 +1 +1, which is 3.
#define KOR_SORN_TASK_COUNT(name, number) +1
constexpr std::size_t taskCount = 0 KOR_SORN_TASKS(KOR_SORN_TASK_COUNT);
#undef KOR_SORN_TASK_COUNT

constexpr bool OneRowPerTaskInOrder() {
    for (std::size_t position = 0; position < std::size(rows); ++position) {
        if (rows[position].type != static_cast<int>(position)) {
            return false;
        }
    }
    // The loop alone would accept a table whose last rows are missing; comparing the counts rules
    // that out.
    return std::size(rows) == taskCount;
}
static_assert(OneRowPerTaskInOrder(), "Every task needs exactly one row, in the order of the task numbers.");

// Only a task with a handler here can be served here.
constexpr bool ServedHereOnlyWithAHandler() {
    for (const auto& row : rows) {
        const bool servedHere = row.route == Route::Local || row.route == Route::Link;
        if ((servedHere && row.owner == Owner::Scanner) || (row.route == Route::Link && row.owner != Owner::Engine)) {
            return false;
        }
    }
    return true;
}
static_assert(ServedHereOnlyWithAHandler(), "A task served by the engine needs a handler of the engine's.");

} // namespace

const Row* Find(const std::string& name) {
    // Built once, on the first call. The pointers stay valid because rows lives as long as the
    // program.
    static const auto byName = [] {
        std::map<std::string, const Row*> table;
        for (const auto& row : rows) {
            table.emplace(SornTask::Name(row.type), &row);
        }
        return table;
    }();
    const auto found = byName.find(name);
    return found == byName.end() ? nullptr : found->second;
}

Route RouteOf(const std::string& name) {
    const Row* row = Find(name);
    return row == nullptr ? Route::Relayed : row->route;
}

bool Relayed(const std::string& name, bool passthrough) {
    switch (RouteOf(name)) {
    case Route::Link:
        return false;
    case Route::Local:
        return passthrough;
    case Route::Relayed:
    case Route::Calibration:
        break;
    }
    return true;
}

} // namespace Kor::Sorn::TaskTable
