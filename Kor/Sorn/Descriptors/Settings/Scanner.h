#pragma once

#include "Kor/Sorn/Descriptors/Settings/Advanced.h"
#include "Kor/Sorn/Descriptors/Settings/Camera.h"
#include "Kor/Sorn/Descriptors/Settings/Capture.h"
#include "Kor/Sorn/Descriptors/Settings/I18n.h"
#include "Kor/Sorn/Descriptors/Settings/Projector.h"
#include "Kor/Sorn/Descriptors/Settings/Software.h"
#include "Kor/Sorn/Descriptors/Settings/Style.h"
#include "Kor/Sorn/Descriptors/Settings/Turntable.h"
#include "Kor/Sorn/Descriptors/Settings/Tutorials.h"
#include "Kor/Sorn/Descriptors/Settings/Viewer.h"
#include "Kor/Core/ValueMembers.h"

namespace Kor::Sorn::Descriptors::Settings {

// All of the scanner's stored settings. A default-constructed value holds every default; build
// none during static initialisation, before the list defaults exist.
//
// Its sparse form (to_json) is the settings file: only what differs from the defaults. Reading
// (from_json) is a whole document: it starts from the defaults, so an absent key means the
// default, and the target is replaced only when everything was read; on failure it keeps its
// previous value. Descriptor() is what settings tasks report: every setting with its default and
// range. ApplyUpdate changes what a client's update names, section by section (Aggregate.h).
struct Scanner {
    KOR_DECLARE_VALUE_MEMBERS(Scanner)

    Advanced advanced;
    Camera camera;
    Capture capture;
    Projector projector;
    I18n i18n;
    Style style;
    Turntable turntable;
    Tutorials tutorials;
    Viewer viewer;
    Software software;

    json Descriptor() const;
};

KOR_SETTINGS_DECLARE_GROUP(Scanner)

} // namespace Kor::Sorn::Descriptors::Settings
