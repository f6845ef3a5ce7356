/*
 * Defines the JSON mappings of Smooth and its nested Taubin parameters.
 */
#include "Kor/Sorn/Settings/Smooth.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_STRUCT(Smooth, selection, taubin)
KOR_JSON_DEFINE_STRUCT(Smooth::Taubin, iterations, lambda, mu)

} // namespace Kor::Sorn::Settings
