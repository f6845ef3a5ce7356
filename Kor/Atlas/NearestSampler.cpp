/*
 * Creates one nearest-filter, edge-clamped GL sampler on demand and, through NearestReads, binds
 * it to texture units 0 and 1 for a scope. A bound sampler object overrides the filter and wrap
 * settings of the texture on its unit, so the textures themselves stay unchanged.
 */
#include "Kor/Atlas/NearestSampler.h"

#include "Kor/GL/Error.h"

namespace Kor::Atlas {

namespace {

void DeleteSampler(GLuint name) {
    KOR_GL_CALL(glDeleteSamplers(1, &name), "glDeleteSamplers(1, &_handle)");
}

void BindToBothUnits(GLuint sampler) {
    KOR_GL_CALL(glBindSampler(0, sampler), "glBindSampler(0, sampler)");
    KOR_GL_CALL(glBindSampler(1, sampler), "glBindSampler(1, sampler)");
}

} // namespace

NearestSampler::NearestSampler() noexcept : _handle(DeleteSampler, "Cannot release a GL sampler") {}

void NearestSampler::Create() {
    if (_handle.Get() != 0) {
        return;
    }
    KOR_GL_CALL(glGenSamplers(1, _handle.Replace()), "glGenSamplers(1, &_handle)");
    const GLuint sampler = _handle.Get();
    KOR_GL_CALL(glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_NEAREST),
                "glSamplerParameteri(sampler, 0x2801, 0x2600)");
    KOR_GL_CALL(glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, GL_NEAREST),
                "glSamplerParameteri(sampler, 0x2800, 0x2600)");
    KOR_GL_CALL(glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE),
                "glSamplerParameteri(sampler, 0x2802, 0x812F)");
    KOR_GL_CALL(glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE),
                "glSamplerParameteri(sampler, 0x2803, 0x812F)");
}

void NearestSampler::Destroy() {
    _handle.Reset();
}

NearestReads::NearestReads(NearestSampler& sampler) {
    sampler.Create();
    BindToBothUnits(sampler.Get());
}

NearestReads::~NearestReads() {
    // Both units go back to no sampler, not to whatever was bound before, so these scopes must not
    // be nested: the end of the inner one would also end the outer one's effect.
    glBindSampler(0, 0);
    glBindSampler(1, 0);
}

} // namespace Kor::Atlas
