// Mesa keeps compiled shaders in a cache below the home folder. Tests must leave nothing behind
// outside their temporary folders, so the cache is off before the first context exists; the
// children the tests start inherit it.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool shaderCacheOff = setenv("MESA_SHADER_CACHE_DISABLE", "true", 1) == 0;

} // namespace
