#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Kor/Sorn/Descriptors/ScanData.h"
#include "Kor/Sorn/Operations/HeatMap.h"
#include "Kor/WebSocket/SharedPayload.h"

namespace Kor::Sorn {

// The buffers that the "HeatMap" task sends for the heat map last sent, framed once and kept,
// so that a client that only changes the outlier distance gets them again without the mesh being
// read and copied anew. They belong to the heat map's cached files as they were when the buffers
// were made: once either file is rewritten or removed (its scans, its lists or the scan files
// changed), the buffers are made again from the heat map. Used from the handler lane only.
class HeatMapBuffers {
public:
    struct Buffer {
        Descriptors::ScanData::Buffer layout;
        WebSocket::SharedPayload payload;
    };
    // Immutable once made: requests in flight keep theirs while a newer one replaces it.
    struct Sent {
        std::vector<Buffer> buffers;
        // For the statistics, which depend on the outlier distance.
        std::vector<float> distances;
    };

    // The buffers of the heat map's cached results, made from them when they are not kept or
    // their files changed since; the heat map reads or computes its results only then.
    std::shared_ptr<const Sent> Get(HeatMap& heatMap);
    // Lets the kept buffers go.
    void Clear();

private:
    // Tells a file's version: a rewrite gives it another change time, a replacement another
    // inode, and change times cannot be set back.
    struct FileStamp {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = -1;
        std::int64_t modified = 0;
        std::int64_t changed = 0;

        // The file's stamp; size -1 when it cannot be read.
        static FileStamp Of(const std::string& path);
        bool operator==(const FileStamp& other) const;
    };

    std::string _sourceFilename;
    FileStamp _source;
    FileStamp _distances;
    std::shared_ptr<const Sent> _sent;
};

} // namespace Kor::Sorn
