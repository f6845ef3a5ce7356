/*
 * Blends images through a Laplacian pyramid on the GPU, drawing one quad for each operation. Blend
 * splits an image into bands and adds them, weighted by alpha, to one accumulator per level;
 * Reconstruct divides out the weights, adds the levels up from coarse to fine and reads the result
 * back as bytes. Emptying the accumulators there is what lets the next Blend start a new run.
 * Reduce, Band, Accumulate, Normalize and AddUp run a single operation through Step and leave the
 * accumulators alone. A current GL context is needed from construction to destruction.
 */
#include "PassByPassPyramid.h"

#include <string>
#include <utility>

#include "Kor/Atlas/Passes.h"
#include "Kor/GL/Error.h"
#include "Kor/GL/Utility.h"

namespace Kor::Testing {

namespace {

// GLSL ES wants #version on the very first line, so the text starts right after the opening
// delimiter. Shaders below append to this string, which must therefore be initialised before them.
const std::string header = R"(#version 300 es
precision highp float;
uniform highp sampler2D image0;
uniform highp sampler2D image1;
uniform vec3 kernel[25];
in vec2 uv;
out vec4 color;
)";

// Upsamples image1 by two. Taps whose column and row parity match the output texel fall on coarser
// texel centres; the others would fall between texels and are skipped. In x, output 4 uses columns
// 0, 2 and 4, which read coarser texels 1, 2 and 3 with weights 1, 6, 1; output 5 uses columns 1
// and 3, which read texels 2 and 3 with weights 4, 4.
const std::string expand = R"(
vec3 Expand() {
    int x = int(gl_FragCoord.x) & 1;
    int y = int(gl_FragCoord.y) & 1;
    vec3 c = vec3(0.0);
    for (int k = 0; k < 25; ++k) {
        if ((k % 5) % 2 == x && (k / 5) % 2 == y) {
            c += texture(image1, uv + kernel[k].xy).rgb * kernel[k].z;
        }
    }
    return c;
}
)";

const std::string copyShader = header + "void main() { color = texture(image0, uv); }\n";

const std::string downShader = header + R"(
void main() {
    vec4 sum = vec4(0.0);
    for (int k = 0; k < 25; ++k) {
        sum += texture(image0, uv + kernel[k].xy) * kernel[k].z;
    }
    color = sum;
}
)";

// The band keeps the finer level's alpha, which later serves as its blending weight.
const std::string dogShader = header + expand + R"(
void main() {
    vec4 t = texture(image0, uv);
    color = vec4(t.rgb - Expand(), t.a);
}
)";

const std::string addUpShader = header + expand + R"(
void main() {
    vec4 t = texture(image0, uv);
    color = vec4(t.rgb + Expand(), t.a);
}
)";

// Sums weighted colour in rgb and the weights in alpha. Colours 0.2 at alpha 1 and 0.8 at alpha
// 0.5 add up to 0.6 with weight 1.5, which normalizing turns into 0.4.
const std::string blendShader = header + R"(
void main() {
    vec4 t = texture(image1, uv);
    color = texture(image0, uv) + vec4(t.rgb * t.a, t.a);
}
)";

// A texel without weight is passed through, which avoids a division by zero.
const std::string normalizeShader = header + R"(
void main() {
    color = texture(image0, uv);
    if (color.a > 0.0) {
        color *= 1.0 / color.a;
    }
}
)";

// The binomial kernel's 25 taps for a texture of width x height: reducing reads it at the
// output texel's centre shifted by whole finer texels, expanding at half texels of the coarser.
std::vector<float> Taps(int width, int height, bool expanding) {
    const double binomial[5] = {1, 4, 6, 4, 1};
    // Reducing to output texel 3 starts at finer position 7, so shifts of -2.5 to 1.5 hit the
    // centres of texels 4 to 8, centred on 6. The weights sum to 16 * 16 = 256; when expanding,
    // the taps of one parity sum to 8 per axis, hence 64.
    const double shift = expanding ? 1.5 : 2.5, scale = expanding ? 0.5 : 1.0, norm = expanding ? 64 : 256;
    std::vector<float> taps;
    for (int k = 0; k < 25; ++k) {
        const int r = k / 5, c = k % 5;
        taps.insert(taps.end(),
                    {static_cast<float>((c - shift) * scale / width), static_cast<float>((r - shift) * scale / height),
                     static_cast<float>(binomial[r] * binomial[c] / norm)});
    }
    return taps;
}

void Viewport(const Kor::Atlas::PyramidEngine::FBO& target) {
    KOR_GL_CALL(glViewport(0, 0, target.Width(), target.Height()), "glViewport");
}

} // namespace

// levels must be at least 1: Blend uses level 0 unconditionally and Reconstruct counts down from
// levels - 1.
PassByPassPyramid::PassByPassPyramid(std::size_t levels) : _levels(levels) {
    const auto build = [](Program& program, const std::string& source, bool kernel, bool expanding) {
        program.program = Kor::GL::CreateProgram(Kor::Atlas::quadVertexShader, source.c_str());
        program.kernel = kernel;
        program.expand = expanding;
    };
    build(_copy, copyShader, false, false);
    build(_down, downShader, true, false);
    build(_dog, dogShader, true, true);
    build(_blend, blendShader, false, false);
    build(_normalize, normalizeShader, false, false);
    build(_addUp, addUpShader, true, true);
}

PassByPassPyramid::~PassByPassPyramid() {
    // GL defers deleting a program that is still in use, so it is unbound first.
    glUseProgram(0);
    for (Program* program : {&_copy, &_down, &_dog, &_blend, &_normalize, &_addUp}) {
        program->program.Destroy();
    }
    _quad.Destroy();
    for (FBO& accumulator : _accumulators) {
        accumulator.Destroy();
    }
    _work.Destroy();
}

void PassByPassPyramid::Pass(Program& program, FBO& target, const Kor::GL::Texture& image0,
                             const Kor::GL::Texture* image1) {
    target._fbo.Bind();
    Viewport(target);
    program.program.Use();
    Kor::GL::SetUniformTexture(program.program.GetUniformLocation("image0"), 0, image0.Get());
    if (image1 != nullptr) {
        Kor::GL::SetUniformTexture(program.program.GetUniformLocation("image1"), 1, image1->Get());
    }
    if (program.kernel) {
        // Offsets are fractions of the texture the taps read, which is image1 when expanding; such
        // programs therefore need a non-null image1.
        const Kor::GL::Texture& sampled = program.expand ? *image1 : image0;
        const std::vector<float> taps = Taps(sampled.Width(), sampled.Height(), program.expand);
        KOR_GL_CALL(glUniform3fv(program.program.GetUniformLocation("kernel"), 25, taps.data()), "glUniform3fv");
    }
    // The shaders do their own summing, so GL blending left on by earlier drawing would alter the
    // result.
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    _quad.Draw();
}

Kor::GL::Texture PassByPassPyramid::Step(Program& program, const Kor::GL::Texture& image0,
                                         const Kor::GL::Texture* image1) {
    // Just the reducing program halves the size, rounding down: 5 texels become 2.
    const bool reducing = &program == &_down;
    FBO target;
    target.Create(reducing ? image0.Width() / 2 : image0.Width(), reducing ? image0.Height() / 2 : image0.Height(),
                  GL_RGBA32F);
    Pass(program, target, image0, image1);
    // The framebuffer goes, while its texture moves out to the caller, who owns it from then on.
    target._fbo.Destroy();
    return std::move(target._texture);
}

Kor::GL::Texture PassByPassPyramid::Reduce(const Kor::GL::Texture& finer) {
    return Step(_down, finer, nullptr);
}

Kor::GL::Texture PassByPassPyramid::Band(const Kor::GL::Texture& level, const Kor::GL::Texture& coarser) {
    return Step(_dog, level, &coarser);
}

Kor::GL::Texture PassByPassPyramid::Accumulate(const Kor::GL::Texture& sum, const Kor::GL::Texture& level) {
    return Step(_blend, sum, &level);
}

Kor::GL::Texture PassByPassPyramid::Normalize(const Kor::GL::Texture& sum) {
    return Step(_normalize, sum, nullptr);
}

Kor::GL::Texture PassByPassPyramid::AddUp(const Kor::GL::Texture& level, const Kor::GL::Texture& coarser) {
    return Step(_addUp, level, &coarser);
}

void PassByPassPyramid::Blend(const Kor::GL::Texture& image) {
    // The first image of a run fixes the accumulator sizes, so later images must have the same
    // size.
    const bool newRun = _accumulators.size() != _levels;
    _accumulators.resize(_levels);
    std::vector<FBO> working(_levels);
    working[0].Create(image.Width(), image.Height(), GL_RGBA32F);
    Pass(_copy, working[0], image, nullptr);
    for (std::size_t n = 0; n < _levels; ++n) {
        FBO& curr = working[n];
        if (n + 1 < _levels) {
            FBO& next = working[n + 1];
            next.Create(curr.Width() / 2, curr.Height() / 2, GL_RGBA32F);
            // The coarser level must be made before the swap below replaces curr with its band.
            // The last level has nothing coarser to subtract and stays a plain low-pass image.
            Pass(_down, next, curr._texture, nullptr);
            _work.Create(curr.Width(), curr.Height(), GL_RGBA32F);
            Pass(_dog, _work, curr._texture, &next._texture);
            std::swap(curr, _work);
        }
        if (newRun) {
            _accumulators[n].Create(curr.Width(), curr.Height(), GL_RGBA32F);
            // A sum has to start with zero colour and zero weight, and a new texture's contents
            // are undefined.
            glClearColor(0, 0, 0, 0);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        _work.Create(curr.Width(), curr.Height(), GL_RGBA32F);
        // A texture cannot be sampled while it is being drawn to, so the new sum goes to _work and
        // is swapped in.
        Pass(_blend, _work, _accumulators[n]._texture, &curr._texture);
        std::swap(_accumulators[n], _work);
    }
    for (FBO& level : working) {
        level.Destroy();
    }
}

cv::Mat PassByPassPyramid::Reconstruct() {
    for (FBO& accumulator : _accumulators) {
        _work.Create(accumulator.Width(), accumulator.Height(), GL_RGBA32F);
        Pass(_normalize, _work, accumulator._texture, nullptr);
        std::swap(accumulator, _work);
    }
    FBO result;
    // With 3 levels k runs through 1 and 0: level 2 is added into level 1, then that sum into
    // level 0. With one level the body never runs.
    for (std::size_t k = _levels - 1; k-- > 0;) {
        FBO& target = k == 0 ? result : _work;
        // Bands hold negative values, so intermediate sums stay in float and just the finest level
        // is written in the format read back.
        target.Create(_accumulators[k].Width(), _accumulators[k].Height(), k == 0 ? GL_RGBA : GL_RGBA32F);
        Pass(_addUp, target, _accumulators[k]._texture, &_accumulators[k + 1]._texture);
        if (k > 0) {
            std::swap(_accumulators[k], _work);
        }
    }
    cv::Mat bytes;
    if (_levels == 1) {
        // One band: the normalised level is the result.
        result.Create(_accumulators[0].Width(), _accumulators[0].Height(), GL_RGBA);
        Pass(_copy, result, _accumulators[0]._texture, nullptr);
    }
    result._texture.Read(bytes, GL_RGBA, GL_UNSIGNED_BYTE);
    result.Destroy();
    for (FBO& accumulator : _accumulators) {
        accumulator.Destroy();
    }
    _accumulators.clear();
    return bytes;
}

} // namespace Kor::Testing
