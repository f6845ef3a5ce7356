// The list-valued defaults, all in this one file so that they are built in this order when the
// library is loaded (and destroyed in the reverse order when it is unloaded). No settings value
// may be built during static initialisation in another file: these lists might not exist yet.

#include "Kor/Sorn/Descriptors/Settings/Advanced.h"
#include "Kor/Sorn/Descriptors/Settings/Camera.h"
#include "Kor/Sorn/Descriptors/Settings/Tutorials.h"

namespace Kor::Sorn::Descriptors::Settings {

const std::vector<std::int32_t> Camera::Focus::Value::default_{350, 350};
const std::vector<::Kor::Sorn::Settings::Rectangle> Camera::Focus::Box::default_{{224, 158, 64, 64},
                                                                                {224, 158, 64, 64}};
const std::vector<std::string> Tutorials::Viewed::Pages::default_{};
const std::vector<std::int32_t> Advanced::Capture::HorizontalFrequencies::default_{0, 3, 5, 7};
const std::vector<std::int32_t> Advanced::Capture::VerticalFrequencies::default_{0, 3, 5};

} // namespace Kor::Sorn::Descriptors::Settings
