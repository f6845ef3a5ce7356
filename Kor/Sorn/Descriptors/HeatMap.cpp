/*
 * Defines the JSON mapping of the distance statistics, outlier limit included.
 */
#include "Kor/Sorn/Descriptors/HeatMap.h"

namespace Kor::Sorn::Descriptors {

KOR_JSON_DEFINE_STRUCT(HeatMap, count, min, max, median, mean, stddev, outlierDistance)

} // namespace Kor::Sorn::Descriptors
