// The shader programs of the multi-band blending.
//
// With every level exactly half the size of the finer one, each tap of the 5 x 5 binomial
// kernel falls on the centre of a texel, where filtered sampling returns that texel alone: the
// passes read the texels themselves with texelFetch, which on a software rasteriser costs a
// fraction of a filtered read. Taps past an edge read the edge texel, as clamp-to-edge sampling
// does. The taps are added up one by one in the kernel's order with the kernel's weights, so
// that the sums are those of the filtered reads to the bit.
#include <string>
#include <vector>

#include "Kor/Atlas/Passes.h"
#include "Kor/Atlas/PyramidEngine.h"
#include "Kor/GL/Error.h"
#include "Kor/GL/Utility.h"

namespace Kor::Atlas {

namespace {

// The 25 taps (x offset, y offset, weight) in texture coordinates of the texture they refer to:
// reducing reads the finer texture around the output texel; expanding reads the coarser one,
// where each parity class of output texels takes the taps that fall on coarser texel centres.
std::vector<float> Kernel(int width, int height, bool expand) {
    static const double b[5] = {1, 4, 6, 4, 1};
    std::vector<float> kernel;
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 5; ++c) {
            if (expand) {
                kernel.push_back(static_cast<float>((c - 1.5) * 0.5 / width));
                kernel.push_back(static_cast<float>((r - 1.5) * 0.5 / height));
                kernel.push_back(static_cast<float>(b[c] * b[r] / 64));
            } else {
                kernel.push_back(static_cast<float>((c - 2.5) / width));
                kernel.push_back(static_cast<float>((r - 2.5) / height));
                kernel.push_back(static_cast<float>(b[c] * b[r] / 256));
            }
        }
    }
    return kernel;
}

void SetKernel(GLint location, const Kor::GL::Texture& texture, bool expand) {
    const std::vector<float> kernel = Kernel(texture.Width(), texture.Height(), expand);
    KOR_GL_CALL(glUniform3fv(location, static_cast<GLsizei>(kernel.size() / 3), kernel.data()),
                "glUniform3fv(_kernel, kernel.size(), kernel.data())");
}

const std::string header = R"(#version 300 es
precision highp float;
precision highp int;
out vec4 color;
vec4 Fetch(highp sampler2D image, ivec2 texel) {
    return texelFetch(image, clamp(texel, ivec2(0), textureSize(image, 0) - 1), 0);
}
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
uniform vec3 kernel[25];
)";

// The coarser level image1 expanded at this texel: the taps whose column and row parities are
// the texel's. Tap (c, r) of an output texel p falls on coarser texel (p + (c, r) - 1) / 2.
// Tap() says what a coarser texel contributes.
const std::string expandFunction = R"(
vec3 Expand(ivec2 texel) {
    ivec2 parity = texel & 1;
    vec3 sum = vec3(0.0);
    for (int r = parity.y; r < 5; r += 2) {
        for (int c = parity.x; c < 5; c += 2) {
            sum += Tap(Fetch(image1, (texel + ivec2(c, r) - 1) >> 1)).rgb * kernel[5 * r + c].z;
        }
    }
    return sum;
}
)";

const std::string downShader = header + R"(
uniform highp sampler2D image;
uniform vec3 kernel[25];
void main() {
    ivec2 centre = 2 * ivec2(gl_FragCoord.xy);
    vec4 sum = vec4(0.0);
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 5; ++c) {
            sum += Fetch(image, centre + ivec2(c - 2, r - 2)) * kernel[5 * r + c].z;
        }
    }
    color = sum;
}
)";

const std::string bandShader = header + twoImages + "vec4 Tap(vec4 value) { return value; }\n" + expandFunction + R"(
void main() {
    ivec2 texel = ivec2(gl_FragCoord.xy);
    vec4 t = texelFetch(image0, texel, 0);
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
    vec4 t = texelFetch(image1, texel, 0);
    color = texelFetch(image0, texel, 0) + vec4(t.rgb * t.a, t.a);
}
)";

const std::string normalizeShader = header + R"(
uniform highp sampler2D image;
void main() {
    color = Normalized(texelFetch(image, ivec2(gl_FragCoord.xy), 0));
}
)";

const std::string addUpMain = R"(
void main() {
    ivec2 texel = ivec2(gl_FragCoord.xy);
    vec4 t = Normalized(texelFetch(image0, texel, 0));
    color = vec4(t.rgb + Expand(texel), t.a);
}
)";

const std::string addUpShader =
    header + twoImages + "vec4 Tap(vec4 value) { return value; }\n" + expandFunction + addUpMain;

const std::string addUpCoarsestShader =
    header + twoImages + "vec4 Tap(vec4 value) { return Normalized(value); }\n" + expandFunction + addUpMain;

// Builds the program anew from its fragment shader and looks up its images (and kernel).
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
    _kernel = _program.GetUniformLocation("kernel");
}

void PyramidEngine::DownProgram::Use(const Kor::GL::Texture& image) {
    UseOneImage(*this, image);
    SetKernel(_kernel, image, false);
}

void PyramidEngine::BandProgram::Create() {
    BuildWithTwoImages(*this, bandShader);
    _kernel = _program.GetUniformLocation("kernel");
}

void PyramidEngine::BandProgram::Use(const Kor::GL::Texture& image0, const Kor::GL::Texture& image1) {
    UseTwoImages(*this, image0, image1);
    SetKernel(_kernel, image1, true);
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
    _kernel = _program.GetUniformLocation("kernel");
}

void PyramidEngine::AddUpProgram::Use(const Kor::GL::Texture& image0, const Kor::GL::Texture& image1) {
    UseTwoImages(*this, image0, image1);
    SetKernel(_kernel, image1, true);
}

} // namespace Kor::Atlas
