// The shader programs of the multi-band blending.
//
// With every level exactly half the size of the finer one, each tap of the 5 x 5 binomial
// kernel falls on the centre of a texel, where filtered sampling returns that texel alone: the
// passes read the texels themselves, at their centres through the engine's nearest sampler,
// which on a software rasteriser costs a fraction of a filtered read. Taps past an edge read the
// edge texel, as clamp-to-edge sampling does. The taps are added up one by one in the kernel's
// order with the kernel's weights, so that the sums are those of the filtered reads to the bit.
//
// The weights are constants of the shaders: a tap's weight is the product of its column's and
// its row's binomial factor, which in float is the kernel's weight exactly (the factors are
// multiples of 1/16 or 1/8, so their products are the multiples of 1/256 or 1/64 that the
// kernel holds). Picked per texel out of a uniform array, the weights cost a software
// rasteriser about a third of a band pass.
#include <string>

#include "Kor/Atlas/Passes.h"
#include "Kor/Atlas/PyramidEngine.h"
#include "Kor/GL/Utility.h"

namespace Kor::Atlas {

namespace {

// Fetch() reads a texel at its centre; the engine's sampler makes that read the texel alone and
// clamps reads past an edge to the edge texel.
const std::string header = R"(#version 300 es
precision highp float;
precision highp int;
out vec4 color;
vec4 Fetch(highp sampler2D image, ivec2 texel) {
    return textureLod(image, (vec2(texel) + 0.5) / vec2(textureSize(image, 0)), 0.0);
}
// Reducing's binomial factors, (1 4 6 4 1) / 16.
const float reduceFactors[5] = float[5](0.0625, 0.25, 0.375, 0.25, 0.0625);
vec4 Normalized(vec4 value) {
    if (value.a > 0.0) {
        value *= 1.0 / value.a;
    }
    return value;
}
)";

const std::string twoImages = R"(
uniform highp sampler2D image0;
uniform highp sampler2D image1;
)";

// The coarser level image1 expanded at this texel: the taps whose column and row parities are
// the texel's. Tap (c, r) of an output texel p falls on coarser texel (p + (c, r) - 1) / 2, so
// that the taps of a texel read the 3 x 3 coarser texels from (p - 1) / 2 on: an even column
// takes the taps 0, 2 and 4, whose factors are (1 6 1) / 8, an odd one the taps 1 and 3, (4 4) /
// 8, and a third read of factor 0, which adds nothing (rows likewise). Every texel thus runs the
// same reads in the kernel's order, without a loop whose length differs between neighbours.
// Tap() says what a coarser texel contributes.
const std::string expandFunction = R"(
vec3 ExpandFactors(int parity) {
    return parity == 0 ? vec3(0.125, 0.75, 0.125) : vec3(0.5, 0.5, 0.0);
}
vec3 Expand(ivec2 texel) {
    ivec2 parity = texel & 1;
    ivec2 first = (texel - 1) >> 1;
    // The read of factor 0 repeats the one before it, which lies inside the texture.
    ivec2 last = 2 - parity;
    vec3 columns = ExpandFactors(parity.x);
    vec3 rows = ExpandFactors(parity.y);
    vec3 sum = vec3(0.0);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            sum += Tap(Fetch(image1, first + min(ivec2(c, r), last))).rgb * (columns[c] * rows[r]);
        }
    }
    return sum;
}
)";

const std::string downShader = header + R"(
uniform highp sampler2D image;
void main() {
    ivec2 centre = 2 * ivec2(gl_FragCoord.xy);
    vec4 sum = vec4(0.0);
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 5; ++c) {
            sum += Fetch(image, centre + ivec2(c - 2, r - 2)) * (reduceFactors[c] * reduceFactors[r]);
        }
    }
    color = sum;
}
)";

const std::string bandShader = header + twoImages + "vec4 Tap(vec4 value) { return value; }\n" + expandFunction + R"(
void main() {
    ivec2 texel = ivec2(gl_FragCoord.xy);
    vec4 t = Fetch(image0, texel);
    // Most texels of a camera have no weight; they would add zero.
    if (t.a == 0.0) {
        discard;
    }
    vec4 band = vec4(t.rgb - Expand(texel), t.a);
    color = vec4(band.rgb * band.a, band.a);
}
)";

const std::string blendShader = header + R"(
uniform highp sampler2D image0;
uniform highp sampler2D image1;
void main() {
    ivec2 texel = ivec2(gl_FragCoord.xy);
    vec4 t = Fetch(image1, texel);
    color = Fetch(image0, texel) + vec4(t.rgb * t.a, t.a);
}
)";

const std::string normalizeShader = header + R"(
uniform highp sampler2D image;
void main() {
    color = Normalized(Fetch(image, ivec2(gl_FragCoord.xy)));
}
)";

const std::string addUpMain = R"(
void main() {
    ivec2 texel = ivec2(gl_FragCoord.xy);
    vec4 t = Normalized(Fetch(image0, texel));
    color = vec4(t.rgb + Expand(texel), t.a);
}
)";

const std::string addUpShader =
    header + twoImages + "vec4 Tap(vec4 value) { return value; }\n" + expandFunction + addUpMain;

const std::string addUpCoarsestShader =
    header + twoImages + "vec4 Tap(vec4 value) { return Normalized(value); }\n" + expandFunction + addUpMain;

// Builds the program anew from its fragment shader and looks up its images.
template <typename Pass>
void BuildWithTwoImages(Pass& pass, const std::string& fragmentShader) {
    pass._program.Destroy();
    pass._program = Kor::GL::CreateProgram(quadVertexShader, fragmentShader.c_str());
    pass._image0 = pass._program.GetUniformLocation("image0");
    pass._image1 = pass._program.GetUniformLocation("image1");
}

template <typename Pass>
void BuildWithOneImage(Pass& pass, const std::string& fragmentShader) {
    pass._program.Destroy();
    pass._program = Kor::GL::CreateProgram(quadVertexShader, fragmentShader.c_str());
    pass._image = pass._program.GetUniformLocation("image");
}

// Makes the program current, built on its first use, with image0 on unit 0 and image1 on unit 1.
template <typename Pass>
void UseTwoImages(Pass& pass, const Kor::GL::Texture& image0, const Kor::GL::Texture& image1) {
    if (pass._program.Get() == 0) {
        pass.Create();
    }
    pass._program.Use();
    Kor::GL::SetUniformTexture(pass._image0, 0, image0.Get());
    Kor::GL::SetUniformTexture(pass._image1, 1, image1.Get());
}

template <typename Pass>
void UseOneImage(Pass& pass, const Kor::GL::Texture& image) {
    if (pass._program.Get() == 0) {
        pass.Create();
    }
    pass._program.Use();
    Kor::GL::SetUniformTexture(pass._image, 0, image.Get());
}

} // namespace

void PyramidEngine::DownProgram::Create() {
    BuildWithOneImage(*this, downShader);
}

void PyramidEngine::DownProgram::Use(const Kor::GL::Texture& image) {
    UseOneImage(*this, image);
}

void PyramidEngine::BandProgram::Create() {
    BuildWithTwoImages(*this, bandShader);
}

void PyramidEngine::BandProgram::Use(const Kor::GL::Texture& image0, const Kor::GL::Texture& image1) {
    UseTwoImages(*this, image0, image1);
}

void PyramidEngine::BlendProgram::Create() {
    BuildWithTwoImages(*this, blendShader);
}

void PyramidEngine::BlendProgram::Use(const Kor::GL::Texture& image0, const Kor::GL::Texture& image1) {
    UseTwoImages(*this, image0, image1);
}

void PyramidEngine::NormalizeProgram::Create() {
    BuildWithOneImage(*this, normalizeShader);
}

void PyramidEngine::NormalizeProgram::Use(const Kor::GL::Texture& image) {
    UseOneImage(*this, image);
}

void PyramidEngine::AddUpProgram::Create() {
    BuildWithTwoImages(*this, _coarsestAccumulator ? addUpCoarsestShader : addUpShader);
}

void PyramidEngine::AddUpProgram::Use(const Kor::GL::Texture& image0, const Kor::GL::Texture& image1) {
    UseTwoImages(*this, image0, image1);
}

} // namespace Kor::Atlas
