#pragma once

#include "Kor/GL/GL.h"
#include "Kor/GL/Name.h"

namespace Kor::Atlas {

// A sampler that returns the texel a coordinate falls in, unfiltered, clamped to the edge
// texels, whatever filters the texture names: read at a texel's centre it gives that texel to
// the bit, for a fraction of what a filtered read or a texelFetch costs on a software rasteriser.
class NearestSampler {
public:
    NearestSampler() noexcept;
    // Makes the sampler on the first call, with the context current; later calls keep it.
    void Create();
    void Destroy();
    GLuint Get() const { return _handle.Get(); }

private:
    Kor::GL::Name _handle;
};

// Reads texture units 0 and 1 through the sampler for its lifetime, then through the textures'
// own filters again, since the engines of a thread share one GL state.
class NearestReads {
public:
    explicit NearestReads(NearestSampler& sampler);
    ~NearestReads();
    NearestReads(const NearestReads&) = delete;
    NearestReads& operator=(const NearestReads&) = delete;
};

} // namespace Kor::Atlas
