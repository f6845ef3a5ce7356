#include "Kor/Sorn/Descriptors/Settings/Aggregate.h"

#include <glog/logging.h>

namespace Kor::Sorn::Descriptors::Settings {

void LogUnstorableSetting(const char* key, double value) {
    LOG(WARNING) << "The setting \"" << key << "\" holds " << value
                 << ", which the settings file cannot store; its default is stored in its place.";
}

} // namespace Kor::Sorn::Descriptors::Settings
