/*
 * Runs textures through upload, rendering, reading back, failure and move against a real GL
 * context. Most image checks compare a cv::Mat sent to the GPU with the one Read returns, with
 * nearest filtering and formats that keep the values exact. Row layout matters in both directions:
 * uploads here are tightly packed, while Read pads rows to four bytes where whole pixels allow it.
 * The rendering test joins texture, framebuffer, program, uniform and quad in one pass.
 */
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "GLTest.h"
#include "Kor/Core/Exception.h"
#include "Kor/GL/FrameBufferObject.h"
#include "Kor/GL/Process2D.h"
#include "Kor/GL/Program.h"
#include "Kor/GL/Texture.h"
#include "Kor/GL/Utility.h"

namespace {

using namespace Kor::GL;
using TextureTest = Kor::Testing::GLTest;

// Uploads rows of any length with no padding.
struct TightUnpack {
    // GL assumes rows aligned to four bytes by default. A 9-byte RGB row would then be read as 12
    // bytes, shifting later rows and running past the end of the buffer.
    TightUnpack() { glPixelStorei(GL_UNPACK_ALIGNMENT, 1); }
    // Puts back GL's default of 4, not the value found on entry, so these objects must not be
    // nested.
    ~TightUnpack() { glPixelStorei(GL_UNPACK_ALIGNMENT, 4); }
};

cv::Mat Sequence(int rows, int cols, int type) {
    cv::Mat image(rows, cols, type);
    // The reshaped header shares the image's pixels, so writing to it fills the image. It makes
    // one row of single channels: a 2 x 3 image with 3 channels gets 1 to 18. Distinct values
    // reveal swapped channels and shifted rows.
    cv::Mat flat = image.reshape(1, 1);
    for (int i = 0; i < flat.cols; ++i) {
        flat.at<std::uint8_t>(0, i * static_cast<int>(image.elemSize1())) = static_cast<std::uint8_t>(i + 1);
    }
    return image;
}

TEST_F(TextureTest, ReadsRowsPaddedToFourBytes) {
    TightUnpack unpack;
    const cv::Mat rgb = Sequence(2, 3, CV_8UC3);
    Texture texture;
    texture.Create(3, 2, rgb.data, GL_RGB, GL_UNSIGNED_BYTE, GL_RGB8, GL_NEAREST, GL_NEAREST, GL_CLAMP_TO_EDGE);
    cv::Mat read;
    texture.Read(read, GL_RGB, GL_UNSIGNED_BYTE);
    EXPECT_EQ(read.size(), cv::Size(3, 2));
    EXPECT_EQ(read.type(), CV_8UC3);
    // Three RGB pixels take 9 bytes and the padded row 12, which is exactly four pixels, so the
    // padding can be hidden as an extra column.
    EXPECT_EQ(read.step[0], 12u);
    EXPECT_EQ(cv::norm(read, rgb, cv::NORM_INF), 0);

    cv::Mat values(2, 3, CV_32FC1);
    cv::randu(values, -5, 5);
    texture.Create(3, 2, values.data, GL_RED, GL_FLOAT, GL_R32F, GL_NEAREST, GL_NEAREST, GL_CLAMP_TO_EDGE);
    texture.Read(read, GL_RED, GL_FLOAT);
    // Three floats already fill 12 bytes, so no padding is added and the rows follow each other
    // directly.
    EXPECT_TRUE(read.isContinuous());
    EXPECT_EQ(cv::norm(read, values, cv::NORM_INF), 0);
}

// Odd widths: 2-byte pixels pad each row by one pixel; 3-byte pixels cannot be padded by whole
// pixels and must still never be written past the image.
TEST_F(TextureTest, ReadsOddWidthsWithinTheImage) {
    TightUnpack unpack;
    cv::Mat shorts(3, 5, CV_16UC1);
    cv::randu(shorts, 0, 65535);
    Texture texture;
    texture.Create(5, 3, shorts.data, GL_RED, GL_UNSIGNED_SHORT, GL_R16, GL_NEAREST, GL_NEAREST, GL_CLAMP_TO_EDGE);
    cv::Mat read;
    texture.Read(read, GL_RED, GL_UNSIGNED_SHORT);
    EXPECT_EQ(read.size(), cv::Size(5, 3));
    // Five 2-byte pixels take 10 bytes, and one more pixel makes 12.
    EXPECT_EQ(read.step[0], 12u);
    EXPECT_EQ(cv::norm(read, shorts, cv::NORM_INF), 0);

    const cv::Mat rgb = Sequence(3, 5, CV_8UC3);
    texture.Create(5, 3, rgb.data, GL_RGB, GL_UNSIGNED_BYTE, GL_RGB8, GL_NEAREST, GL_NEAREST, GL_CLAMP_TO_EDGE);
    // Five RGB pixels take 15 bytes and would need one byte more, which is no whole pixel. The
    // image is allocated beforehand to show that Read fills the caller's buffer and keeps its
    // 15-byte step.
    cv::Mat exact(3, 5, CV_8UC3, cv::Scalar::all(0));
    const uchar* buffer = exact.data;
    texture.Read(exact, GL_RGB, GL_UNSIGNED_BYTE);
    EXPECT_EQ(exact.data, buffer) << "an image of the right size is reused";
    EXPECT_EQ(exact.step[0], 15u);
    EXPECT_EQ(cv::norm(exact, rgb, cv::NORM_INF), 0);
}

TEST_F(TextureTest, RendersIntoAFloatTargetAndReadsItBack) {
    const char* vertex = R"(#version 300 es
layout(location = 0) in vec2 v;
layout(location = 1) in vec2 uvIn;
out vec2 uv;
void main() { uv = uvIn; gl_Position = vec4(v, 0.0, 1.0); }
)";
    const char* fragment = R"(#version 300 es
precision highp float;
in vec2 uv;
uniform mat4 matrix;
out vec4 colour;
void main() { colour = vec4(uv, matrix[3][0] - 7.25, matrix[0][3]); }
)";
    const int width = 5;
    const int height = 3;
    Texture target;
    target.Create(width, height, nullptr, GL_RGBA, GL_FLOAT, GL_RGBA32F, GL_NEAREST, GL_NEAREST, GL_CLAMP_TO_EDGE);
    FrameBufferObject frameBuffer;
    frameBuffer.Create();
    // Attaches to whichever framebuffer is bound, so this relies on Create leaving the new one
    // bound.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target.Get(), 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    // The quad is mapped to the viewport, so it must match the texture for each texel to see the
    // uv of its own centre.
    glViewport(0, 0, width, height);

    Program program(CreateProgram(vertex, fragment));
    program.Use();
    cv::Matx44d translation = cv::Matx44d::eye();
    // GLSL indexes columns first, so matrix[3][0] is row 0, column 3. A correct upload gives 5 -
    // 7.25 = -2.25 and leaves matrix[0][3] at 0; a transposed one would give -7.25 and 5.
    translation(0, 3) = 5;
    SetUniformMatrix(program.GetUniformLocation("matrix"), translation);
    Process2D::VertexArrayObject quad;
    quad.Draw();

    cv::Mat read;
    target.Read(read, GL_RGBA, GL_FLOAT);
    ASSERT_EQ(read.size(), cv::Size(width, height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const cv::Vec4f texel = read.at<cv::Vec4f>(y, x);
            // Texture row 0 is the bottom of the viewport, where v is smallest.
            EXPECT_NEAR(texel[0], (x + 0.5) / width, 1e-6);
            EXPECT_NEAR(texel[1], (y + 0.5) / height, 1e-6);
            EXPECT_FLOAT_EQ(texel[2], -2.25f);
            EXPECT_FLOAT_EQ(texel[3], 0.0f);
        }
    }
    quad.Destroy();
}

TEST_F(TextureTest, ReportsGLErrorsWithTheCallText) {
    Texture texture;
    try {
        // The last argument is a pixel format where a wrap mode belongs, so GL rejects it after
        // the texture name has been generated.
        texture.Create(2, 2, nullptr, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA8, GL_NEAREST, GL_NEAREST, GL_RGBA);
        FAIL() << "an invalid wrap mode must be refused";
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(), "glTexParameteri(0x0DE1, 0x2802, wrap) generated error: GL_INVALID_ENUM");
    }
    EXPECT_NE(texture.Get(), 0u) << "the generated name stays for Destroy to release";
    // A failed Create records no size, although the name exists.
    EXPECT_EQ(texture.Width(), 0);
    texture.Destroy();
    EXPECT_EQ(texture.Get(), 0u);
}

TEST_F(TextureTest, MovesOwnershipAndRecordsMipmaps) {
    Texture a;
    // Mipmaps are requested through the minifying filter; there is no separate argument for them.
    a.Create(4, 4, nullptr, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA8, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, GL_REPEAT);
    EXPECT_TRUE(a.HasMipmaps());
    const GLuint name = a.Get();
    Texture b(std::move(a));
    // The moved-from texture must drop its name, size and mipmap flag together, or its destructor
    // would delete the texture that b now owns.
    EXPECT_EQ(a.Get(), 0u);
    EXPECT_EQ(a.Width(), 0);
    EXPECT_FALSE(a.HasMipmaps());
    EXPECT_EQ(b.Get(), name);
    EXPECT_EQ(b.Width(), 4);

    Texture c;
    c.Create(2, 2, nullptr, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA8, GL_NEAREST, GL_NEAREST, GL_REPEAT);
    const GLuint replaced = c.Get();
    c = std::move(b);
    EXPECT_FALSE(glIsTexture(replaced)) << "move assignment releases the target's own texture";
    EXPECT_EQ(c.Get(), name);
    a.Destroy();  // empty: no GL call, no error
}

TEST_F(TextureTest, UnknownUniformIsNamed) {
    const char* vertex = "#version 300 es\nvoid main() { gl_Position = vec4(0.0); }\n";
    const char* fragment = "#version 300 es\nprecision highp float;\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n";
    Program program(CreateProgram(vertex, fragment));
    try {
        program.GetUniformLocation("missing");
        FAIL();
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(), "Cannot get GL uniform location for variable 'missing'");
    }
}

} // namespace
