// The five shader programs of the multi-band blending.
#include <string>
#include <vector>

#include "Kor/Atlas/Passes.h"
#include "Kor/Atlas/PyramidEngine.h"
#include "Kor/GL/Error.h"
#include "Kor/GL/Utility.h"

namespace Kor::Atlas {

namespace {

// The 5 x 5 binomial filter as 25 taps (x offset, y offset, weight) in texture coordinates:
// reducing reads the finer texture around the output texel; expanding reads the coarser one,
// where each parity class of output texels picks the taps that fall on coarser texel centres.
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

const char* const downShader = R"(#version 300 es
precision highp float;
uniform sampler2D image;
uniform vec3 kernel[25];
in vec2 uv;
out vec4 color;
void main() {
    vec4 sum = vec4(0.0);
    for (int k = 0; k < 25; ++k) {
        sum += texture(image, uv + kernel[k].xy) * kernel[k].z;
    }
    color = sum;
}
)";

const std::string twoImageHeader = R"(#version 300 es
precision highp float;
uniform sampler2D image0;
uniform sampler2D image1;
uniform vec3 kernel[25];
in vec2 uv;
out vec4 color;
)";

// The expansion of the coarser level image1 at this texel, from the taps of its parity class.
const std::string expandFunction = R"(
vec3 Expand() {
    int px = int(gl_FragCoord.x) & 1;
    int py = int(gl_FragCoord.y) & 1;
    vec3 sum = vec3(0.0);
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 5; ++c) {
            if ((c & 1) == px && (r & 1) == py) {
                vec3 k = kernel[5 * r + c];
                sum += texture(image1, uv + k.xy).rgb * k.z;
            }
        }
    }
    return sum;
}
)";

const std::string dogShader = twoImageHeader + expandFunction + R"(
void main() {
    vec4 t = texture(image0, uv);
    color = vec4(t.rgb - Expand(), t.a);
}
)";

const std::string addUpShader = twoImageHeader + expandFunction + R"(
void main() {
    vec4 t = texture(image0, uv);
    color = vec4(t.rgb + Expand(), t.a);
}
)";

const char* const blendShader = R"(#version 300 es
precision highp float;
uniform sampler2D image0;
uniform sampler2D image1;
in vec2 uv;
out vec4 color;
void main() {
    vec4 t = texture(image1, uv);
    color = texture(image0, uv) + vec4(t.rgb * t.a, t.a);
}
)";

const char* const normalizeShader = R"(#version 300 es
precision highp float;
uniform sampler2D image;
in vec2 uv;
out vec4 color;
void main() {
    color = texture(image, uv);
    if (color.a > 0.0) {
        color *= 1.0 / color.a;
    }
}
)";

} // namespace

void PyramidEngine::DownProgram::Create() {
    _program.Destroy();
    _program = Kor::GL::CreateProgram(quadVertexShader, downShader);
    _image = _program.GetUniformLocation("image");
    _kernel = _program.GetUniformLocation("kernel");
}

void PyramidEngine::DownProgram::Use(const Kor::GL::Texture& image) {
    if (_program.Get() == 0) {
        Create();
    }
    _program.Use();
    Kor::GL::SetUniformTexture(_image, 0, image.Get());
    SetKernel(_kernel, image, false);
}

void PyramidEngine::ExpandingPairProgram::Create(const std::string& fragmentShader) {
    _program.Destroy();
    _program = Kor::GL::CreateProgram(quadVertexShader, fragmentShader.c_str());
    _image0 = _program.GetUniformLocation("image0");
    _image1 = _program.GetUniformLocation("image1");
    _kernel = _program.GetUniformLocation("kernel");
}

void PyramidEngine::ExpandingPairProgram::Use(const std::string& fragmentShader, const Kor::GL::Texture& image0,
                                              const Kor::GL::Texture& image1) {
    if (_program.Get() == 0) {
        Create(fragmentShader);
    }
    _program.Use();
    Kor::GL::SetUniformTexture(_image0, 0, image0.Get());
    Kor::GL::SetUniformTexture(_image1, 1, image1.Get());
    SetKernel(_kernel, image1, true);
}

void PyramidEngine::DoGProgram::Use(const Kor::GL::Texture& image0, const Kor::GL::Texture& image1) {
    ExpandingPairProgram::Use(dogShader, image0, image1);
}

void PyramidEngine::BlendProgram::Create() {
    _program.Destroy();
    _program = Kor::GL::CreateProgram(quadVertexShader, blendShader);
    _image0 = _program.GetUniformLocation("image0");
    _image1 = _program.GetUniformLocation("image1");
}

void PyramidEngine::BlendProgram::Use(const Kor::GL::Texture& image0, const Kor::GL::Texture& image1) {
    if (_program.Get() == 0) {
        Create();
    }
    _program.Use();
    Kor::GL::SetUniformTexture(_image0, 0, image0.Get());
    Kor::GL::SetUniformTexture(_image1, 1, image1.Get());
}

void PyramidEngine::NormalizeProgram::Create() {
    _program.Destroy();
    _program = Kor::GL::CreateProgram(quadVertexShader, normalizeShader);
    _image = _program.GetUniformLocation("image");
}

void PyramidEngine::NormalizeProgram::Use(const Kor::GL::Texture& image) {
    if (_program.Get() == 0) {
        Create();
    }
    _program.Use();
    Kor::GL::SetUniformTexture(_image, 0, image.Get());
}

void PyramidEngine::AddUpProgram::Use(const Kor::GL::Texture& image0, const Kor::GL::Texture& image1) {
    ExpandingPairProgram::Use(addUpShader, image0, image1);
}

} // namespace Kor::Atlas
