/*
 * Sets uniforms of the program in use, so that program must be made current before these calls.
 */
#include "Kor/GL/Utility.h"

namespace Kor::GL {

void SetUniformTexture(int uniformLocation, int activeTextureID, GLuint texture) {
    KOR_GL_CALL(glActiveTexture(GL_TEXTURE0 + activeTextureID), "glActiveTexture(0x84C0 + activeTextureID)");
    KOR_GL_CALL(glBindTexture(GL_TEXTURE_2D, texture), "glBindTexture(0x0DE1, texture)");
    // A sampler uniform holds the unit's index, for example 2, and not the enum GL_TEXTURE2.
    KOR_GL_CALL(glUniform1i(uniformLocation, activeTextureID), "glUniform1i(uniformLocation, activeTextureID)");
}

void SetUniformMatrix(int uniformLocation, const cv::Matx44d& matrix) {
    float data[16];
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            // GL reads mat4 data column by column, as GL_FALSE below tells it, so the translation
            // entry matrix(0, 3) goes to data[12].
            data[4 * c + r] = static_cast<float>(matrix(r, c));
        }
    }
    KOR_GL_CALL(glUniformMatrix4fv(uniformLocation, 1, GL_FALSE, data),
                "glUniformMatrix4fv(uniformLocation, 1, 0, data)");
}

void SetUniformArray(int uniformLocation, const std::vector<float>& vector) {
    KOR_GL_CALL(glUniform1fv(uniformLocation, static_cast<GLsizei>(vector.size()), vector.data()),
                "glUniform1fv(uniformLocation, static_cast<GLsizei>(vector.size()), vector.data())");
}

} // namespace Kor::GL
