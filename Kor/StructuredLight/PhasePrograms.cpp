/*
 * Builds the shader programs that turn phase-shifted images into absolute phases and a validity
 * mask, working on four independent channels per texel. One program gives the wrapped phase, one
 * unwraps it with the phase of a coarser step, one records in a mask how far each pixel has come,
 * and the last joins the x and y results into a final mask. The fragment sources share a header
 * and the decoding functions, and the image textures come from sharedGL. Create must run before
 * the setters and Bind, which use the uniform locations it looks up; the setters act on the
 * program currently in use.
 */
#include <string>

#include "Kor/GL/Utility.h"
#include "Kor/StructuredLight/SharedGL.h"

namespace Kor::StructuredLight {

namespace {

// Each fragment reads exactly its own texel of every input, whatever the textures' filters.
const char* const vertexSource = R"(#version 300 es
layout(location = 0) in vec2 v;
layout(location = 1) in vec2 uvIn;
out vec2 uv;
void main() {
    uv = uvIn;
    gl_Position = vec4(v, 0.0, 1.0);
}
)";

// The version directive must stand on the first line of a shader, so no line break may precede it.
// The sources below join these strings during static initialization, which runs in order of
// definition, so the shared parts must stay above them.
const std::string fragmentHeader = R"(#version 300 es
precision highp float;
precision highp int;
precision highp sampler2D;
in vec2 uv;
)";

// The wrapped phase of the 3 phase-shifted images as a fraction of a period.
const std::string phaseImages = R"(
uniform sampler2D phaseTexture1;
uniform sampler2D phaseTexture2;
uniform sampler2D phaseTexture3;
void ReadPhaseImages(ivec2 texel, out vec4 phase1, out vec4 phase2, out vec4 phase3) {
    phase1 = texelFetch(phaseTexture1, texel, 0);
    phase2 = texelFetch(phaseTexture2, texel, 0);
    phase3 = texelFetch(phaseTexture3, texel, 0);
}
vec4 WrappedPhase(ivec2 texel) {
    vec4 phase1, phase2, phase3;
    ReadPhaseImages(texel, phase1, phase2, phase3);
    vec4 px = 2.0 * phase2 - phase1 - phase3;
    vec4 py = 1.7320508075688773 * (phase1 - phase3);
    return atan(py, px) * 0.1591549430918953 + 0.5;
}
)";

// The factors in px and in py each sum to zero, so a constant brightness drops out, and a common
// gain cancels in the ratio. Values of 0.2, 0.8 and 0.2 give px = 1.2 and py = 0, hence a phase of
// 0.5.
const std::string wrappedPhaseSource = fragmentHeader + phaseImages + R"(
out vec4 c;
void main() {
    c = WrappedPhase(ivec2(gl_FragCoord.xy));
}
)";

// The previous phase tells which period a pixel lies in, and the wrapped phase tells where in it.
// With coverage 8, a previous phase of 0.37 gives 2.96: period 2, expected fraction 0.96. A
// current phase of 0.02 differs by -0.94, so it has passed into period 3 and the result is 3.02 /
// 8 = 0.3775. Since periods may equal coverage, results can exceed 1, which the finalize shader
// refuses.
const std::string phaseSource = fragmentHeader + phaseImages + R"(
uniform sampler2D previousPhaseTexture;
uniform ivec4 coverage;
uniform vec4 coverageInverse;
out vec4 result;
void main() {
    ivec2 texel = ivec2(gl_FragCoord.xy);
    vec4 currentPhase = WrappedPhase(texel);
    vec4 previousPhase = texelFetch(previousPhaseTexture, texel, 0);
    vec4 tmp = previousPhase * vec4(coverage);
    ivec4 periods = ivec4(tmp);
    vec4 expectedPhase = tmp - vec4(periods);
    vec4 phaseError = currentPhase - expectedPhase;
    periods -= ivec4(greaterThan(phaseError, vec4(0.5)));
    periods += ivec4(lessThan(phaseError, vec4(-0.5)));
    periods = clamp(periods, ivec4(0), coverage);
    result = (currentPhase + vec4(periods)) * coverageInverse;
}
)";

// A channel advances to frequency only if it passes all four tests; otherwise it keeps its old
// value. The last test wants the mask to hold previousFrequency within 1/512, about half an 8-bit
// step, squared here. A pixel that failed one step therefore no longer matches in later ones and
// stays where it stopped.
const std::string maskSource = fragmentHeader + phaseImages + R"(
uniform sampler2D maskTexture;
uniform vec4 minPhase;
uniform vec4 maxPhase;
uniform vec4 minRange;
uniform vec4 frequency;
uniform vec4 previousFrequency;
out vec4 result;
void main() {
    ivec2 texel = ivec2(gl_FragCoord.xy);
    result = texelFetch(maskTexture, texel, 0);
    vec4 phase1, phase2, phase3;
    ReadPhaseImages(texel, phase1, phase2, phase3);
    vec4 minval = min(min(phase1, phase2), phase3);
    vec4 maxval = max(max(phase1, phase2), phase3);
    vec4 range = maxval - minval;
    vec4 diff = result - previousFrequency;
    vec4 refused = vec4(lessThan(minval, minPhase)) + vec4(greaterThan(maxval, maxPhase)) +
        vec4(lessThan(range, minRange)) + vec4(greaterThan(diff * diff, vec4(0.0000038146972656)));
    result = mix(frequency, result, greaterThan(refused, vec4(0.0)));
}
)";

// Writes 1 where both phases lie in 0 to 1 and both masks reached their minimum, else 0. The slack
// of 1/512 absorbs rounding of the 8-bit values but is less than one step of 1/255, so a mask one
// step short is still refused.
const std::string finalizeSource = fragmentHeader + R"(
uniform sampler2D phaseX;
uniform sampler2D phaseY;
uniform sampler2D maskX;
uniform sampler2D maskY;
uniform vec4 minMaskX;
uniform vec4 minMaskY;
out vec4 result;
void main() {
    ivec2 texel = ivec2(gl_FragCoord.xy);
    vec4 px = texelFetch(phaseX, texel, 0);
    vec4 py = texelFetch(phaseY, texel, 0);
    vec4 mx = texelFetch(maskX, texel, 0);
    vec4 my = texelFetch(maskY, texel, 0);
    vec4 refused = vec4(lessThan(px, vec4(0.0))) + vec4(greaterThan(px, vec4(1.0))) +
        vec4(lessThan(py, vec4(0.0))) + vec4(greaterThan(py, vec4(1.0))) +
        vec4(lessThan(mx - minMaskX, vec4(-0.001953125))) + vec4(lessThan(my - minMaskY, vec4(-0.001953125)));
    result = vec4(equal(refused, vec4(0.0)));
}
)";

// Destroy comes first, so a repeated Create gives up the old program before it builds the next.
void Build(Kor::GL::Program& program, const std::string& fragmentSource) {
    program.Destroy();
    program = Kor::GL::CreateProgram(vertexSource, fragmentSource.c_str());
}

// A progress value k as the 8-bit normalized channels of the mask targets hold it.
float ProgressValue(int frequency) { return static_cast<float>((frequency + 1) / 255.0); }

// Gives all four channels the same value. The text comes from the caller because a text made here
// would read alike for every uniform; keep it in step with the arguments.
void SetVector(int location, float value, const char* callText) {
    KOR_GL_CALL(glUniform4f(location, value, value, value, value), callText);
}

} // namespace

// Locations belong to one linked program, so this has to run again after each Build.
void PhaseImageUniforms::Locate(Kor::GL::Program& program) {
    phaseTexture1 = program.GetUniformLocation("phaseTexture1");
    phaseTexture2 = program.GetUniformLocation("phaseTexture2");
    phaseTexture3 = program.GetUniformLocation("phaseTexture3");
}

// Takes texture units 0 to 2; a program's other textures need units from 3 up, or they would
// displace the images.
void PhaseImageUniforms::Bind() const {
    Kor::GL::SetUniformTexture(phaseTexture1, 0, sharedGL.imageTexture1.Get());
    Kor::GL::SetUniformTexture(phaseTexture2, 1, sharedGL.imageTexture2.Get());
    Kor::GL::SetUniformTexture(phaseTexture3, 2, sharedGL.imageTexture3.Get());
}

void WrappedPhaseProgram::Create() {
    Build(program, wrappedPhaseSource);
    images.Locate(program);
}

void PhaseProgram::Create() {
    Build(program, phaseSource);
    // Kept apart from the images because it holds the output of an earlier pass, which must not be
    // the render target of this one: GL leaves reading and writing the same texture undefined.
    previousPhaseTexture = program.GetUniformLocation("previousPhaseTexture");
    images.Locate(program);
    _coverage = program.GetUniformLocation("coverage");
    _coverageInverse = program.GetUniformLocation("coverageInverse");
}

// Sets the number of fringe periods to 2 to the power of frequency: 3 gives 8 periods and an
// inverse of 0.125. Powers of two have exact float inverses, so the scaling adds no error of its
// own. The frequency must be from 0 to 30 for the shift to fit an int.
void PhaseProgram::SetFrequency(int frequency) {
    const int coverage = 1 << frequency;
    const float coverageInv = 1.0f / static_cast<float>(coverage);
    KOR_GL_CALL(glUniform4i(_coverage, coverage, coverage, coverage, coverage),
                "glUniform4i(_coverage, coverage, coverage, coverage, coverage)");
    SetVector(_coverageInverse, coverageInv,
              "glUniform4f(_coverageInverse, coverageInv, coverageInv, coverageInv, coverageInv)");
}

void MaskProgram::Create() {
    Build(program, maskSource);
    // The shader reads the old progress here and writes the new one to its output, so the two need
    // separate textures.
    maskTexture = program.GetUniformLocation("maskTexture");
    images.Locate(program);
    _minPhase = program.GetUniformLocation("minPhase");
    _maxPhase = program.GetUniformLocation("maxPhase");
    _minRange = program.GetUniformLocation("minRange");
    _frequency = program.GetUniformLocation("frequency");
    _previousFrequency = program.GetUniformLocation("previousFrequency");
}

void MaskProgram::SetParameters(float minPhase, float maxPhase, float minRange, int frequency,
                                int previousFrequency) {
    // Despite their names, the first two limits apply to image brightness, not to phases: the
    // darkest of the three images must reach minPhase and the brightest must not exceed maxPhase.
    SetVector(_minPhase, minPhase, "glUniform4f(_minPhase, minPhase, minPhase, minPhase, minPhase)");
    SetVector(_maxPhase, maxPhase, "glUniform4f(_maxPhase, maxPhase, maxPhase, maxPhase, maxPhase)");
    SetVector(_minRange, minRange, "glUniform4f(_minRange, minRange, minRange, minRange, minRange)");
    // Stored as (k + 1) / 255, so frequency 0 differs from an empty mask, and a previousFrequency
    // of -1 gives 0 and matches a channel that is still empty.
    SetVector(_frequency, ProgressValue(frequency), "glUniform4f(_frequency, f, f, f, f)");
    SetVector(_previousFrequency, ProgressValue(previousFrequency), "glUniform4f(_previousFrequency, p, p, p, p)");
}

void FinalizeProgram::Create() {
    Build(program, finalizeSource);
    phaseX = program.GetUniformLocation("phaseX");
    phaseY = program.GetUniformLocation("phaseY");
    maskX = program.GetUniformLocation("maskX");
    maskY = program.GetUniformLocation("maskY");
    _minMaskX = program.GetUniformLocation("minMaskX");
    _minMaskY = program.GetUniformLocation("minMaskY");
}

// The least progress a pixel needs in each direction, on the scale that MaskProgram writes: x = 5
// asks for 6/255, so a pixel that stopped at 5/255 is refused.
void FinalizeProgram::SetMinFrequency(int x, int y) {
    SetVector(_minMaskX, ProgressValue(x), "glUniform4f(_minMaskX, x, x, x, x)");
    SetVector(_minMaskY, ProgressValue(y), "glUniform4f(_minMaskY, y, y, y, y)");
}

} // namespace Kor::StructuredLight
