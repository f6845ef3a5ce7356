#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ProcessingServerFixture.h"

namespace Kor::Testing {

// A task as the client sends it: its input (none when null) and the buffers that follow it.
struct Request {
    std::string type;
    nlohmann::json input;
    std::vector<std::string> buffers;
};

// The bytes of a mesh file of a unit box.
const std::string& BoxFile();

// The bytes of a little-endian four-byte index per vertex, as RemoveVertices takes them.
std::string VertexPayload(const std::vector<std::uint32_t>& vertices);

// Stand for files among the buffers of a request: the mesh file of a unit box, and the archive of
// a project with one box scan, as DownloadProject makes one. Constants, so that tables of requests
// made before main may hold them.
constexpr char boxUpload[] = "the box's mesh file";
constexpr char projectUpload[] = "the archive of a project";

// What a client and the disk show of a workspace: the open project, its history and the project
// list as the tasks report them, and every file below the root with its size and contents.
struct State {
    std::map<std::string, std::string> memory;
    std::map<std::string, std::string> disk;
};

bool operator==(const State& a, const State& b);
std::ostream& operator<<(std::ostream& out, const State& state);

// The entries of the state that differ from the reference's, one a line, or "" when none does.
std::string StateDifference(const State& state, const State& reference);

// Everything outside the temporary directory, where a removal may leave what it could not delete.
State OutsideTemporary(State state);

// A served workspace whose project 1 holds two box scans, a heat map with cached results and a
// merge result, open on the client's connection, with the setup's tasks done.
class Scenario {
public:
    explicit Scenario(const std::vector<Request>& setup);

    // The final report of the task, its index left out. The task under test takes the same index
    // in every scenario, as the history records it.
    nlohmann::json Send(const Request& request, std::int64_t taskIndex = 0);
    // The same in two steps: the task goes out, and its final report is awaited later, so that
    // other clients may be served meanwhile. Await throws when no report comes in the bound.
    void Dispatch(const Request& request, std::int64_t taskIndex = 0);
    nlohmann::json Await();

    // The port that the workspace is served on, for other clients.
    int Port() const;

    // With the root written as <root>, so that two scenarios compare; strip leaves out what
    // differs between two runs of the same task (random group colours, dates and the sizes that
    // follow from them).
    std::string Text(nlohmann::json value, bool strip) const;

    State Now(bool strip = false);

    std::string Root();

private:
    TemporaryDirectory directory;
    TestProcessingServer server{directory / "Workspace"};
    std::unique_ptr<WebSocketTestClient> client;
    std::int64_t index = 0;
};

} // namespace Kor::Testing
