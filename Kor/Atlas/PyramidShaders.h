#pragma once

#include <string>

namespace Kor::Atlas {

// The fragment shaders of the multi-band blending's passes (see PyramidPrograms.cpp).
extern const std::string pyramidDownShader;
extern const std::string pyramidBandShader;
extern const std::string pyramidCoarsestShader;
extern const std::string pyramidNormalizeShader;
extern const std::string pyramidAddUpShader;

} // namespace Kor::Atlas
