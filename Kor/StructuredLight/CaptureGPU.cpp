/*
 * Decodes phases with shader passes, packing 4 grey pixels into each RGBA texel. Every capture
 * owns its phase, progress and final mask targets, whereas the programs, the input images and the
 * scratch targets are shared through sharedGL. AddImagesGPU uploads three images, draws phase and
 * mask into the scratch targets and swaps these with the capture's own; FinalizeGPU draws the
 * final mask and reads the results back into matrices. A count of captures holding targets decides
 * when the shared objects are released. The context has to be current before any GL work.
 */
#include <utility>

#include "Kor/Core/Exception.h"
#include "Kor/GL/Utility.h"
#include "Kor/StructuredLight/Capture.h"
#include "Kor/StructuredLight/SharedGL.h"

namespace Kor::StructuredLight {

namespace {

// Reads 4 * Width() * Height() bytes, so the image must already match the texture: 1280 grey bytes
// of a row fill 320 texels.
void Upload(Kor::GL::Texture& texture, const cv::Mat& image) {
    // The texture takes the pixels as rows following one another.
    const cv::Mat continuous = image.isContinuous() ? image : image.clone();
    texture.Bind();
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, texture.Width(), texture.Height(), GL_RGBA, GL_UNSIGNED_BYTE,
                    continuous.data);
    texture.Unbind();
}

// The program and its inputs must be set beforehand; the target stays bound afterwards.
void Draw(RenderTexture& target) {
    target.Bind();
    sharedGL.quad.Draw();
}

} // namespace

void Capture::CreateGPU(int width, int height) {
    // Comes before the tests on the shared objects: if this capture was their last holder, Destroy
    // releases them and they have to be made again below.
    Destroy();
    _context.MakeCurrent();
    if (sharedGL.wrappedPhaseProgram.program.Get() == 0) {
        sharedGL.CreatePrograms();
    }
    const int texelWidth = width / 4;
    // The input images are shared, so this changes their size for other captures as well;
    // AddImagesGPU checks for that.
    if (sharedGL.imageTexture1.Width() != texelWidth || sharedGL.imageTexture1.Height() != height) {
        sharedGL.CreateImageTargets(width, height);
    }
    try {
        for (RenderTexture& target : _phaseTargets) {
            CreatePhaseTarget(target, texelWidth, height);
        }
        for (RenderTexture& target : _maskTargets) {
            CreateMaskTarget(target, texelWidth, height);
        }
        // Made last, so that its existence stands for a complete set of targets; DestroyGPU relies
        // on this.
        CreateMaskTarget(_finalMaskTarget, texelWidth, height);
    } catch (...) {
        // Not counted as a holder yet: give back what was made so far.
        try {
            DestroyTargets();
        } catch (const std::exception& error) {
            Kor::GL::LogReleaseError(error, "Cannot release the render targets of a phase capture");
        }
        // Passes on the creation error, which a failure during the release above must not replace.
        throw;
    }
    ++createdObjectCount;
}

// Clears the progress only. The phase targets can keep old values, since the pass for frequency
// index 0 does not read the previous phase.
void Capture::ResetGPU() {
    for (RenderTexture& maskTexture : _maskTargets) {
        // A capture that has no targets yet has nothing to clear.
        if (!maskTexture.Exists()) {
            continue;
        }
        _context.MakeCurrent();
        maskTexture.Bind();
        KOR_GL_CALL(glViewport(0, 0, maskTexture.Width(), maskTexture.Height()),
                    "glViewport(0, 0, maskTexture.Width(), maskTexture.Height())");
        KOR_GL_CALL(glClearColor(0.0f, 0.0f, 0.0f, 0.0f), "glClearColor(0.0f, 0.0f, 0.0f, 0.0f)");
        KOR_GL_CALL(glClear(GL_COLOR_BUFFER_BIT), "glClear(0x00004000)");
    }
}

void Capture::AddImagesGPU(const cv::Mat& image0, const cv::Mat& image1, const cv::Mat& image2, int orientation,
                           int frequency) {
    if (!_finalMaskTarget.Exists()) {
        Create(image0.cols, image0.rows);
    }
    // The capture's own targets and the shared images are both compared, as a capture of another
    // size may have resized the shared ones in the meantime.
    if (image0.cols != Width() || image0.rows != Height() || image0.cols != 4 * sharedGL.imageTexture1.Width() ||
        image0.rows != sharedGL.imageTexture1.Height()) {
        KOR_THROW("Cannot add phase images.  The image size does not match the GL texture size.");
    }
    _context.MakeCurrent();
    Upload(sharedGL.imageTexture1, image0);
    Upload(sharedGL.imageTexture2, image1);
    Upload(sharedGL.imageTexture3, image2);
    sharedGL.SetupGL();

    RenderTexture& phaseTarget = _phaseTargets[orientation];
    // Index 0 starts the chain and needs only the three images; each later index also reads the
    // phase decoded so far to unwrap its own.
    if (frequency == 0) {
        WrappedPhaseProgram& program = sharedGL.wrappedPhaseProgram;
        program.program.Use();
        program.images.Bind();
    } else {
        PhaseProgram& program = sharedGL.phaseProgram;
        program.program.Use();
        program.images.Bind();
        Kor::GL::SetUniformTexture(program.previousPhaseTexture, 3, phaseTarget.Texture().Get());
        program.SetFrequency(frequency);
    }
    Draw(sharedGL.phaseScratch);
    // A pass cannot sample the texture it draws into, so the result goes to the scratch target and
    // the two trade places. The old phase becomes the next scratch, without any pixels being
    // copied.
    std::swap(sharedGL.phaseScratch, phaseTarget);

    RenderTexture& maskTarget = _maskTargets[orientation];
    MaskProgram& mask = sharedGL.maskProgram;
    mask.program.Use();
    mask.images.Bind();
    Kor::GL::SetUniformTexture(mask.maskTexture, 3, maskTarget.Texture().Get());
    // _maxFrequency still holds the index before this one, -1 for the first images, because
    // AddImages updates it only after this method returns.
    mask.SetParameters(_minPhaseIntensity, _maxPhaseIntensity, _minPhaseRange, frequency, _maxFrequency[orientation]);
    Draw(sharedGL.maskScratch);
    std::swap(sharedGL.maskScratch, maskTarget);
}

void Capture::FinalizeGPU(int minX, int minY) {
    _context.MakeCurrent();
    sharedGL.SetupGL();
    // The shared textures may have been resized by another capture of this thread since.
    KOR_GL_CALL(glViewport(0, 0, _finalMaskTarget.Width(), _finalMaskTarget.Height()),
                "glViewport(0, 0, _finalMaskTarget.Width(), _finalMaskTarget.Height())");
    FinalizeProgram& program = sharedGL.finalizeProgram;
    program.program.Use();
    Kor::GL::SetUniformTexture(program.phaseX, 0, _phaseTargets[0].Texture().Get());
    Kor::GL::SetUniformTexture(program.phaseY, 1, _phaseTargets[1].Texture().Get());
    Kor::GL::SetUniformTexture(program.maskX, 2, _maskTargets[0].Texture().Get());
    Kor::GL::SetUniformTexture(program.maskY, 3, _maskTargets[1].Texture().Get());
    program.SetMinFrequency(minX, minY);
    Draw(_finalMaskTarget);

    // Allocated before the read, which writes through the bare data pointer. Width() counts
    // pixels, so the 4 channels of each texel land in 4 neighbouring matrix elements.
    _phaseX.create(Height(), Width(), CV_32FC1);
    _phaseTargets[0].Texture().Read(_phaseX.data, GL_RGBA, GL_FLOAT);
    _phaseY.create(Height(), Width(), CV_32FC1);
    _phaseTargets[1].Texture().Read(_phaseY.data, GL_RGBA, GL_FLOAT);
    _finalMask.create(Height(), Width(), CV_8UC1);
    _finalMaskTarget.Texture().Read(_finalMask.data, GL_RGBA, GL_UNSIGNED_BYTE);
}

// Leaves the count and the shared objects alone, so that CreateGPU can also use it for a set that
// was never counted.
void Capture::DestroyTargets() {
    for (RenderTexture* target : {&_phaseTargets[0], &_phaseTargets[1], &_maskTargets[0], &_maskTargets[1],
                                  &_finalMaskTarget}) {
        target->Destroy();
    }
}

void Capture::DestroyGPU() {
    // Without a final mask target this capture is not counted, so a repeated call cannot count
    // down twice.
    if (!_finalMaskTarget.Exists()) {
        return;
    }
    _context.MakeCurrent();
    DestroyTargets();
    --createdObjectCount;
    // With two captures alive, destroying the first lowers the count to 1 and keeps the shared
    // objects; the second brings it to 0 and releases them.
    if (createdObjectCount <= 0) {
        _context.MakeCurrent();
        sharedGL.Release();
    }
}

} // namespace Kor::StructuredLight
