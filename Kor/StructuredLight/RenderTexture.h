#pragma once

#include "Kor/GL/FrameBufferObject.h"
#include "Kor/GL/Texture.h"

namespace Kor::StructuredLight {

// A colour texture with the framebuffer that renders into it. Move-only; released (texture,
// then framebuffer) with its context current.
class RenderTexture {
public:
    RenderTexture() = default;
    ~RenderTexture();
    RenderTexture(const RenderTexture&) = delete;
    RenderTexture& operator=(const RenderTexture&) = delete;
    RenderTexture(RenderTexture&&) noexcept = default;
    RenderTexture& operator=(RenderTexture&&) = default;

    // Replaces what it held; nearest filtering, clamp-to-edge, no initial data.
    void Create(int width, int height, unsigned int format, unsigned int type, int internalFormat);
    void Destroy();
    void Bind() { _frameBuffer.Bind(); }

    bool Exists() const { return _texture.Get() != 0; }
    int Width() const { return _texture.Width(); }
    int Height() const { return _texture.Height(); }
    const Kor::GL::Texture& Texture() const { return _texture; }

private:
    Kor::GL::FrameBufferObject _frameBuffer;
    Kor::GL::Texture _texture;
};

} // namespace Kor::StructuredLight
