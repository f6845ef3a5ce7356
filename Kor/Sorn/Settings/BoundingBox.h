#pragma once

#include "Kor/Core/JsonMapping.h"
#include "Kor/Sorn/Settings/ScanSelection.h"

namespace Kor::Sorn::Settings {

// Input of "BoundingBox": the box around the vertices of the selected scans.
struct BoundingBox {
    ScanSelection selection;
    // True: the axis-aligned box; false: the least-volume oriented box.
    bool axisAligned = false;
};

KOR_JSON_DECLARE_STRUCT(BoundingBox)

} // namespace Kor::Sorn::Settings
