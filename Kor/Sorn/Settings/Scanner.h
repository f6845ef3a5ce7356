#pragma once

#include <optional>

#include "Kor/Core/JsonMapping.h"
#include "Kor/Sorn/Settings/Advanced.h"
#include "Kor/Sorn/Settings/Camera.h"
#include "Kor/Sorn/Settings/Capture.h"
#include "Kor/Sorn/Settings/I18n.h"
#include "Kor/Sorn/Settings/Projector.h"
#include "Kor/Sorn/Settings/Software.h"
#include "Kor/Sorn/Settings/Style.h"
#include "Kor/Sorn/Settings/Turntable.h"
#include "Kor/Sorn/Settings/Tutorials.h"
#include "Kor/Sorn/Settings/Viewer.h"

namespace Kor::Sorn::Settings {

// Input of "UpdateSettings": a partial update of the scanner's stored settings, one optional
// member per settings group. Every member is read and checked, also where nothing is applied.
struct Scanner {
    std::optional<Advanced> advanced;
    std::optional<Camera> camera;
    std::optional<Capture> capture;
    std::optional<I18n> i18n;
    std::optional<Projector> projector;
    std::optional<Style> style;
    std::optional<Turntable> turntable;
    std::optional<Tutorials> tutorials;
    std::optional<Viewer> viewer;
    std::optional<Software> software;
};

KOR_JSON_DECLARE_STRUCT(Scanner)

} // namespace Kor::Sorn::Settings
