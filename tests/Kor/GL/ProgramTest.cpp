/*
 * Checks that building a shader program either yields a usable program or throws a message that
 * names the failed stage. Sources go in as strings or as files, and the failures covered are
 * compiling, linking, an empty source, a missing file and an empty file. Logs differ between
 * drivers, so the tests fix the message prefix and ask little of the log text behind it. The
 * fixture makes a context current before each body runs.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "GLTest.h"
#include "Kor/Core/Exception.h"
#include "Kor/GL/Program.h"
#include "Kor/GL/Utility.h"
#include "Support/TemporaryDirectory.h"

namespace {

using namespace Kor::GL;
using ProgramTest = Kor::Testing::GLTest;

const char* const vertexSource = "#version 300 es\nvoid main() { gl_Position = vec4(0.0); }\n";
const char* const fragmentSource =
    "#version 300 es\nprecision highp float;\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n";

// Program takes over the created name, so an unexpected success is released as well. The text
// returned in that case matches no expected message and makes the failing comparison readable.
std::string ErrorOf(const char* vertex, const char* fragment) {
    try {
        Program program(CreateProgram(vertex, fragment));
    } catch (const Kor::Exception& error) {
        return error.Message();
    }
    return "no exception";
}

TEST_F(ProgramTest, CompileErrorsCarryTheCompilerLog) {
    const std::string prefix = "glCompileShader failed for shader type GL_FRAGMENT_SHADER:\n";
    // The identifier is never declared, so a compiler log can be recognised by its name, whatever
    // the driver's wording.
    const std::string message = ErrorOf(vertexSource, "#version 300 es\nvoid main() { undeclared = 1; }\n");
    ASSERT_EQ(message.substr(0, prefix.size()), prefix);
    EXPECT_NE(message.find("undeclared"), std::string::npos) << message;
}

TEST_F(ProgramTest, LinkErrorsCarryTheLinkerLog) {
    const std::string prefix = "glLinkProgram failed:\n";
    // A vertex shader without main is valid on its own and compiles; the missing entry point shows
    // only when linking.
    const std::string message = ErrorOf("#version 300 es\nvoid helper() {}\n", fragmentSource);
    ASSERT_EQ(message.substr(0, prefix.size()), prefix);
    EXPECT_GT(message.size(), prefix.size()) << "the linker's log is missing";
}

TEST_F(ProgramTest, EmptySourcesNameTheirShaderType) {
    EXPECT_EQ(ErrorOf(vertexSource, ""), "Source code is empty for shader type GL_FRAGMENT_SHADER");
    // A null source is reported just like an empty one.
    EXPECT_EQ(ErrorOf(nullptr, fragmentSource), "Source code is empty for shader type GL_VERTEX_SHADER");
}

TEST_F(ProgramTest, FromFiles) {
    Kor::Testing::TemporaryDirectory directory;
    const std::string vertexPath = (directory.Path() / "shader.vert").string();
    const std::string fragmentPath = (directory.Path() / "shader.frag").string();
    const std::string emptyPath = (directory.Path() / "empty.frag").string();
    // Each temporary stream closes at the end of its statement, so the contents are on disk before
    // the files are read.
    std::ofstream(vertexPath) << vertexSource;
    std::ofstream(fragmentPath) << fragmentSource;
    // Opening the stream is enough to create the file with no bytes in it.
    std::ofstream(emptyPath).flush();

    Program program(CreateProgramFromFile(vertexPath, fragmentPath));
    EXPECT_NE(program.Get(), 0u);
    EXPECT_NO_THROW(program.Use());

    const std::string missing = (directory.Path() / "missing.vert").string();
    try {
        CreateProgramFromFile(missing, fragmentPath);
        // FAIL records the failure and returns from the test; it throws nothing, so the handler
        // below cannot swallow it.
        FAIL();
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(), "Cannot open file " + missing);
    }
    try {
        CreateProgramFromFile(vertexPath, emptyPath);
        FAIL();
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(), "File " + emptyPath + " is empty.");
    }
}

} // namespace
