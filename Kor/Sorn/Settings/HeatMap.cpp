/*
 * Maps both group lists and the outlier distance to JSON.
 */
#include "Kor/Sorn/Settings/HeatMap.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_STRUCT(HeatMap, sources, targets, outlierDistance)

} // namespace Kor::Sorn::Settings
