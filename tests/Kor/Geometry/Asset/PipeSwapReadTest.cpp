#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Geometry/PointCloud.h"
#include "Support/Patience.h"
#include "Support/SwapSweep.h"
#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace Kor::Geometry::PipeSwapReads {
namespace {

// A file that a reader takes by its path, in a format that it hands to Open3D or reads with a
// stream of the standard library, both of which open a name.
struct ByPathRead {
    std::string name;
    std::string file;
    std::string bytes;
    std::function<void(const std::string& path)> read;
};

void PrintTo(const ByPathRead& row, std::ostream* out) {
    *out << row.name;
}

const ByPathRead reads[] = {
    // Our PLY reader refuses ASCII files, which Open3D then reads.
    {"MeshOfAPlyFileThatOpen3DReads", "mesh.ply",
     "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\nelement face 1\n"
     "property list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n",
     [](const std::string& path) { const Mesh mesh(path); }},
    {"PointCloudOfAnXyzFile", "cloud.xyz", "0 0 0\n1 0 0\n0 1 0\n",
     [](const std::string& path) { const PointCloud cloud(path); }},
};

// The read on a thread of its own: "" when it read the file, else its failure. A read still under
// way after the patience waits on the pipe: the pipe is then opened for writing and closed at
// either place, so that a reader waiting in opening it meets its end and the thread ends.
std::string ReadWithoutWaiting(const std::function<void()>& read, const std::vector<std::string>& places) {
    std::promise<std::string> ended;
    auto outcome = ended.get_future();
    std::thread reader([&] {
        try {
            read();
            ended.set_value("");
        } catch (const std::exception& error) {
            ended.set_value(error.what());
        }
    });
    std::string result = "the read waited on the named pipe";
    if (outcome.wait_for(std::chrono::milliseconds(Testing::patientMilliseconds)) == std::future_status::ready) {
        result = outcome.get();
    } else {
        for (const auto& place : places) {
            const UniqueDescriptor writer(open(place.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            static_cast<void>(writer);
        }
    }
    reader.join();
    return result;
}

class PipeSwapRead : public ::testing::TestWithParam<ByPathRead> {};

// Another process exchanges the file with a named pipe just before one call of the read that
// resolves a path, each in turn, for good or for one call. The read never waits on the pipe for a
// writer: it reads the file, or fails naming the pipe. A reader that examined the file by its path
// and then let a library open it by the path again waited for ever.
TEST_P(PipeSwapRead, TheReadNamesThePipeAndNeverWaitsOnIt) {
    const ByPathRead& row = GetParam();
    const Testing::TemporaryDirectory directory;
    const std::string path = directory / row.file;
    const std::string pipe = directory / "pipe";
    for (const std::int64_t lasting : {0, 1}) {
        SCOPED_TRACE(lasting > 0 ? "exchanged for one call" : "exchanged for good");
        std::string outcome;
        Testing::SweepSwaps(path, pipe, lasting,
                            {[&] {
                                 fs::remove(path);
                                 fs::remove(pipe);
                                 Testing::WriteFileBytes(path, row.bytes);
                                 ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
                             },
                             [&] {
                                 outcome = ReadWithoutWaiting([&] { row.read(path); }, {path, pipe});
                             },
                             [&](const Testing::SwapReport&) -> std::string {
                                 return outcome.empty() ||
                                                outcome.find(": it is a named pipe, not a file.") != std::string::npos
                                            ? ""
                                            : outcome;
                             }});
    }
}

INSTANTIATE_TEST_SUITE_P(ByPathReads, PipeSwapRead, ::testing::ValuesIn(reads),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace Kor::Geometry::PipeSwapReads
