// The shader programs of the multi-band blending.
//
// Every pass covers its whole target and reads its inputs with texelFetch at integer texel
// positions: the 5 x 5 binomial filter only ever needs whole texels, and on a software
// rasteriser unfiltered fetches cost a fraction of filtered ones. Positions past an edge are
// clamped onto it, as the textures' clamp-to-edge sampling did.
#include <string>

#include "Kor/Atlas/Passes.h"
#include "Kor/Atlas/PyramidEngine.h"
#include "Kor/Atlas/PyramidShaders.h"
#include "Kor/Core/Exception.h"
#include "Kor/GL/Error.h"
#include "Kor/GL/Utility.h"

namespace Kor::Atlas {

namespace {

const std::string header = R"(#version 300 es
precision highp float;
precision highp int;
uniform highp sampler2D image0;
uniform highp sampler2D image1;
out vec4 color;
vec4 Fetch(highp sampler2D image, ivec2 texel) {
    return texelFetch(image, clamp(texel, ivec2(0), textureSize(image, 0) - 1), 0);
}
vec4 Normalized(vec4 value) {
    return value.a > 0.0 ? value * (1.0 / value.a) : value;
}
)";

} // namespace

// Reduce: the finer level filtered with [1 4 6 4 1]^2 / 256 around texels 2i-2 .. 2i+2.
const std::string pyramidDownShader = header + R"(
void main() {
    const float b[5] = float[5](1.0, 4.0, 6.0, 4.0, 1.0);
    ivec2 centre = 2 * ivec2(gl_FragCoord.xy);
    vec4 sum = vec4(0.0);
    for (int r = 0; r < 5; ++r) {
        vec4 row = vec4(0.0);
        for (int c = 0; c < 5; ++c) {
            row += Fetch(image0, centre + ivec2(c - 2, r - 2)) * b[c];
        }
        sum += row * b[r];
    }
    color = sum * (1.0 / 256.0);
}
)";

namespace {

// Expand: the coarser level image1 at this texel through the same filter. Along each axis an
// even texel i takes coarser texels i/2 - 1, i/2, i/2 + 1 with 1/8, 6/8, 1/8, an odd one
// (i - 1)/2 and (i + 1)/2 with 1/2 each. Tap() says what a coarser texel contributes.
const std::string expandFunction = R"(
vec3 AxisWeights(int parity) {
    return parity == 0 ? vec3(0.125, 0.75, 0.125) : vec3(0.0, 0.5, 0.5);
}
vec3 Expand(ivec2 texel) {
    ivec2 base = texel / 2;
    vec3 wx = AxisWeights(texel.x & 1);
    vec3 wy = AxisWeights(texel.y & 1);
    vec3 sum = vec3(0.0);
    for (int r = 0; r < 3; ++r) {
        vec3 row = vec3(0.0);
        for (int c = 0; c < 3; ++c) {
            row += Tap(Fetch(image1, base + ivec2(c - 1, r - 1))).rgb * wx[c];
        }
        sum += row * wy[r];
    }
    return sum;
}
)";

} // namespace

// One camera's band of this level weighted by its low-passed weight, for additive blending into
// the level's accumulator: (level - expanded coarser level) x weight, and the weight.
const std::string pyramidBandShader = header + "vec4 Tap(vec4 value) { return value; }\n" + expandFunction + R"(
void main() {
    ivec2 texel = ivec2(gl_FragCoord.xy);
    vec4 level = texelFetch(image0, texel, 0);
    // Where the camera has no weight it adds nothing; most texels of a camera are such.
    if (level.a == 0.0) {
        discard;
    }
    color = vec4((level.rgb - Expand(texel)) * level.a, level.a);
}
)";

// The coarsest level keeps its low-passed colour, weighted likewise.
const std::string pyramidCoarsestShader = header + R"(
void main() {
    vec4 level = texelFetch(image0, ivec2(gl_FragCoord.xy), 0);
    if (level.a == 0.0) {
        discard;
    }
    color = vec4(level.rgb * level.a, level.a);
}
)";

// An accumulator divided by its summed weight (alpha becomes 1 where any camera contributed).
const std::string pyramidNormalizeShader = header + R"(
void main() {
    color = Normalized(texelFetch(image0, ivec2(gl_FragCoord.xy), 0));
}
)";

// Collapse one level: this level's accumulator normalised plus the coarser level expanded.
// The coarser level is either the coarsest accumulator or a level summed up already, whose
// alpha is 0 or 1, so normalising every tap serves both.
const std::string pyramidAddUpShader =
    header + "vec4 Tap(vec4 value) { return Normalized(value); }\n" + expandFunction + R"(
void main() {
    ivec2 texel = ivec2(gl_FragCoord.xy);
    vec4 level = Normalized(texelFetch(image0, texel, 0));
    color = vec4(level.rgb + Expand(texel), level.a);
}
)";

void PyramidEngine::PassProgram::Create() {
    _program.Destroy();
    _program = Kor::GL::CreateProgram(quadVertexShader, _fragmentShader.c_str());
    _image0 = _program.GetUniformLocation("image0");
    if (_images == 2) {
        _image1 = _program.GetUniformLocation("image1");
    }
}

void PyramidEngine::PassProgram::Use(const Kor::GL::Texture& image0, const Kor::GL::Texture* image1) {
    if (_program.Get() == 0) {
        Create();
    }
    KOR_ASSERT((image1 != nullptr) == (_images == 2));
    _program.Use();
    Kor::GL::SetUniformTexture(_image0, 0, image0.Get());
    if (image1 != nullptr) {
        Kor::GL::SetUniformTexture(_image1, 1, image1->Get());
    }
}

} // namespace Kor::Atlas
