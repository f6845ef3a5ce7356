#include <nlohmann/json.hpp>

#include "Discovery.h"
#include "Engine.h"

namespace Kor::Sorn {

namespace {

// How long the user waits for the list of scanners; long enough for scanners on a busy network
// to answer.
constexpr int discoveryMilliseconds = 2500;

} // namespace

void Engine::DiscoverScannersTask(Connection& /*connection*/, Task& task) {
    // Built here rather than from the list's own writer so that "scanners" is there even when
    // nobody answered.
    nlohmann::json output = {{"scanners", nlohmann::json::array()}};
    for (const auto& scanner : DiscoverScanners(discoveryMilliseconds)) {
        output["scanners"].push_back(scanner);
    }
    task.SetOutput(output);
}

} // namespace Kor::Sorn
