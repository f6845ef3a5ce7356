#pragma once

#include <cstdint>
#include <optional>

#include "Kor/Core/JsonMapping.h"
#include "Kor/Sorn/Settings/ScanSelection.h"

namespace Kor::Sorn::Settings {

// Input of "Export", "ExportMerge" and "ExportHeatMap"; each task uses the members it needs.
struct Export {
    // Numbered as the mesh file formats of the geometry module: handlers pass the value on.
    enum Format : std::int32_t { ply, dae, fbx, glb, obj, stl, xyz };

    // How heat-map distances map to colours: scale and offset together, else min and max.
    struct Color {
        std::optional<float> scale;
        std::optional<float> offset;
        std::optional<float> min;
        std::optional<float> max;
    };

    std::optional<ScanSelection> selection;
    std::optional<bool> texture;
    std::optional<bool> merge;
    std::optional<Format> format;
    std::optional<double> scale;
    std::optional<Color> color;
};

KOR_JSON_DECLARE_ENUM(Export::Format)
KOR_JSON_DECLARE_STRUCT(Export)
KOR_JSON_DECLARE_STRUCT(Export::Color)

} // namespace Kor::Sorn::Settings
