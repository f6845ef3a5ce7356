#include "Kor/Sorn/Server/HeatMapBuffers.h"

#include <sys/stat.h>

#include <tuple>

#include "Kor/Sorn/Server/MeshBuffers.h"

namespace Kor::Sorn {

namespace {

std::int64_t Nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + static_cast<std::int64_t>(time.tv_nsec);
}

} // namespace

HeatMapBuffers::FileStamp HeatMapBuffers::FileStamp::Of(const std::string& path) {
    // By path, links followed, and only the status: a link in the file's place or on its way gives
    // another file's stamp, so the buffers are made again by the heat map, which reads its folder
    // held from the root and refuses the link. Nothing that a link leads to is opened here.
    struct stat status {};
    FileStamp stamp;
    if (stat(path.c_str(), &status) != 0) {
        return stamp;
    }
    stamp.device = static_cast<std::uint64_t>(status.st_dev);
    stamp.inode = static_cast<std::uint64_t>(status.st_ino);
    stamp.size = static_cast<std::int64_t>(status.st_size);
    stamp.modified = Nanoseconds(status.st_mtim);
    stamp.changed = Nanoseconds(status.st_ctim);
    return stamp;
}

bool HeatMapBuffers::FileStamp::operator==(const FileStamp& other) const {
    return std::tie(device, inode, size, modified, changed) ==
           std::tie(other.device, other.inode, other.size, other.modified, other.changed);
}

std::shared_ptr<const HeatMapBuffers::Sent> HeatMapBuffers::Get(HeatMap& heatMap) {
    const std::string sourceFilename = heatMap.SourceFilename();
    if (_sent && sourceFilename == _sourceFilename) {
        const FileStamp source = FileStamp::Of(heatMap.SourceFilename());
        if (source.size >= 0 && source == _source && FileStamp::Of(heatMap.DistancesFilename()) == _distances) {
            return _sent;
        }
    }
    Clear();
    // Reading the results writes the files that are missing, so they are stamped afterwards.
    const std::vector<float>& distances = heatMap.Distances();
    Geometry::AnyMesh& source = heatMap.Source();
    Settings::ScanData request;
    request.index = 0;
    request.buffers = {Settings::ScanData::Position, Settings::ScanData::Quality, Settings::ScanData::Triangle};
    auto sent = std::make_shared<Sent>();
    for (const auto& buffer : MeshBuffers(request, source, distances)) {
        sent->buffers.push_back({buffer.layout, WebSocket::SharedPayload(buffer.bytes, buffer.size)});
    }
    sent->distances = distances;
    _sourceFilename = sourceFilename;
    _source = FileStamp::Of(heatMap.SourceFilename());
    _distances = FileStamp::Of(heatMap.DistancesFilename());
    _sent = std::move(sent);
    return _sent;
}

void HeatMapBuffers::Clear() {
    _sent.reset();
    _sourceFilename.clear();
    _source = FileStamp();
    _distances = FileStamp();
}

} // namespace Kor::Sorn
