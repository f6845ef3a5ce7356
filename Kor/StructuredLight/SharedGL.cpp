/*
 * Owns the OpenGL objects that one thread reuses from capture to capture: shader programs, a quad,
 * image textures and scratch targets. Being thread_local, they need no locks, but they must be
 * made, used and released on the same thread, with its GL context current. CreateImageTargets runs
 * before SetupGL, which takes the viewport size from the first image texture.
 */
#include "Kor/StructuredLight/SharedGL.h"

#include "Kor/GL/Utility.h"

namespace Kor::StructuredLight {

thread_local SharedGL sharedGL;
thread_local int createdObjectCount = 0;

void CreatePhaseTarget(RenderTexture& target, int texelWidth, int height) {
    target.Create(texelWidth, height, GL_RGBA, GL_FLOAT, GL_RGBA32F);
}

void CreateMaskTarget(RenderTexture& target, int texelWidth, int height) {
    target.Create(texelWidth, height, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA);
}

SharedGL::~SharedGL() {
    // Runs at thread exit, normally with everything released by the last capture already.
    try {
        // An exception leaving a destructor ends the process, so a failed release is only logged.
        Release();
    } catch (const std::exception& error) {
        Kor::GL::LogReleaseError(error, "Cannot release the GL resources of phase decoding");
    }
}

void SharedGL::CreatePrograms() {
    wrappedPhaseProgram.Create();
    phaseProgram.Create();
    maskProgram.Create();
    finalizeProgram.Create();
    quad.Create();
}

void SharedGL::CreateImageTargets(int width, int height) {
    // One texel carries 4 pixels: an image 1280 wide gives targets 320 wide.
    const int texelWidth = width / 4;
    for (Kor::GL::Texture* texture : {&imageTexture1, &imageTexture2, &imageTexture3}) {
        texture->Create(texelWidth, height, nullptr, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA, GL_LINEAR, GL_LINEAR,
                        GL_CLAMP_TO_EDGE);
    }
    CreatePhaseTarget(phaseScratch, texelWidth, height);
    CreateMaskTarget(maskScratch, texelWidth, height);
}

void SharedGL::Release() {
    maskScratch.Destroy();
    phaseScratch.Destroy();
    imageTexture3.Destroy();
    imageTexture2.Destroy();
    imageTexture1.Destroy();
    quad.Destroy();
    finalizeProgram.program.Destroy();
    maskProgram.program.Destroy();
    phaseProgram.program.Destroy();
    wrappedPhaseProgram.program.Destroy();
}

void SharedGL::SetupGL() {
    // The viewport counts texels, not pixels, matching the scratch targets made with the same
    // size.
    KOR_GL_CALL(glViewport(0, 0, imageTexture1.Width(), imageTexture1.Height()),
                "glViewport(0, 0, imageTexture1.Width(), imageTexture1.Height())");
    KOR_GL_CALL(glDisable(GL_DEPTH_TEST), "glDisable(0x0B71)");
    KOR_GL_CALL(glDisable(GL_CULL_FACE), "glDisable(0x0B44)");
    // Blending would mix new phase or mask values with what the target held before.
    KOR_GL_CALL(glDisable(GL_BLEND), "glDisable(0x0BE2)");
}

} // namespace Kor::StructuredLight
