#pragma once

#include "Kor/GL/Process2D.h"
#include "Kor/GL/Program.h"
#include "Kor/GL/Texture.h"
#include "Kor/StructuredLight/RenderTexture.h"

namespace Kor::StructuredLight {

// Every image of W x H 8-bit pixels lives in a texture of W/4 x H RGBA texels, so each fragment
// decodes 4 neighbouring pixels alike.

// The samplers of the 3 phase-shifted images, which 3 of the programs read.
struct PhaseImageUniforms {
    int phaseTexture1 = -1;
    int phaseTexture2 = -1;
    int phaseTexture3 = -1;

    void Locate(Kor::GL::Program& program);
    // Binds the thread's image textures to units 0 to 2.
    void Bind() const;
};

// Wrapped phase of frequency index 0.
struct WrappedPhaseProgram {
    Kor::GL::Program program;
    PhaseImageUniforms images;

    void Create();
};

// Phase of a higher frequency index, unwrapped against the previous phase.
struct PhaseProgram {
    Kor::GL::Program program;
    int previousPhaseTexture = -1;
    PhaseImageUniforms images;
    int _coverage = -1;
    int _coverageInverse = -1;

    void Create();
    void SetFrequency(int frequency);
};

// Progress values: the frequency index + 1 where the intensity tests pass.
struct MaskProgram {
    Kor::GL::Program program;
    int maskTexture = -1;
    PhaseImageUniforms images;
    int _minPhase = -1;
    int _maxPhase = -1;
    int _minRange = -1;
    int _frequency = -1;
    int _previousFrequency = -1;

    void Create();
    void SetParameters(float minPhase, float maxPhase, float minRange, int frequency, int previousFrequency);
};

// The final mask: both orientations decoded far enough and both phases in [0, 1].
struct FinalizeProgram {
    Kor::GL::Program program;
    int phaseX = -1;
    int phaseY = -1;
    int maskX = -1;
    int maskY = -1;
    int _minMaskX = -1;
    int _minMaskY = -1;

    void Create();
    void SetMinFrequency(int x, int y);
};

using QuadVAO = Kor::GL::Process2D::VertexArrayObject;

// The GL resources that all GPU captures of one thread share: programs, quad, the textures the
// images are uploaded into and the scratch targets each pass renders into before it is swapped
// with the capture's own target.
struct SharedGL {
    WrappedPhaseProgram wrappedPhaseProgram;
    PhaseProgram phaseProgram;
    MaskProgram maskProgram;
    FinalizeProgram finalizeProgram;
    QuadVAO quad;
    Kor::GL::Texture imageTexture1;
    Kor::GL::Texture imageTexture2;
    Kor::GL::Texture imageTexture3;
    RenderTexture phaseScratch;
    RenderTexture maskScratch;

    ~SharedGL();
    void CreatePrograms();
    // (Re)makes the image textures and scratch targets for images of width x height pixels.
    void CreateImageTargets(int width, int height);
    void Release();
    void SetupGL();
};

extern thread_local SharedGL sharedGL;
// The GPU captures of this thread that hold render targets.
extern thread_local int createdObjectCount;

// Formats of the targets: 4 float phases or 4 progress bytes per texel.
void CreatePhaseTarget(RenderTexture& target, int texelWidth, int height);
void CreateMaskTarget(RenderTexture& target, int texelWidth, int height);

} // namespace Kor::StructuredLight
