/*
 * Tests the exception type that carries a message with its source file and line, the macros that
 * throw it, and the hexadecimal formatting of numbers. The file path is shortened when the
 * exception is made, so the texts do not depend on where the source tree lies.
 */
#include <gtest/gtest.h>

#include "Kor/Core/Exception.h"

namespace {

struct StripCase {
    const char* path;
    const char* expected;
};

TEST(Exception, StripFilenameKeepsPathBelowFirstSourceRoot) {
    // The path is cut after the first "/Tamble/", slashes included and case as written. Without a
    // match only what follows the last slash is kept, which is nothing for "dir/".
    const StripCase cases[] = {
        {"p/Tamble/q/r", "q/r"},
        {"a/Tamble/b/Tamble/c", "b/Tamble/c"},  // first occurrence, not last
        {"Tamble/x", "x"},                      // no leading slash: falls back to the file name
        {"x/TAMBLE/y", "y"},                    // case-sensitive
        {"plain.cpp", "plain.cpp"},
        {"", ""},
        {"dir/", ""},
        {"p/Tamble/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Kor::Exception::StripFilename(c.path), c.expected) << c.path;
    }
}

TEST(Exception, WhatJoinsFileLineAndMessage) {
    EXPECT_STREQ(Kor::Exception("m", "p/Tamble/q/r", 7).what(), "q/r:7: m");
    // An empty file and line zero are still printed, so the text keeps its three parts.
    EXPECT_STREQ(Kor::Exception("m", "", 0).what(), ":0: m");
    EXPECT_STREQ(Kor::Exception("m", "f", -5).what(), "f:-5: m");
    EXPECT_STREQ(Kor::Exception("", "f", 1).what(), "f:1: ");

    const Kor::Exception error("The message.", "/x/Tamble/Kor/Core/A.cpp", 12);
    EXPECT_EQ(error.Message(), "The message.");
    EXPECT_EQ(error.File(), "Kor/Core/A.cpp");
    EXPECT_EQ(error.Line(), 12);
    const Kor::Exception copy = error;
    EXPECT_STREQ(copy.what(), error.what());
}

TEST(Exception, ThrowSitesNameTheirSourceBelowTheRoot) {
    try {
        KOR_THROW("Something failed.");
        // Reached only if the macro did not throw; it ends the test as failed.
        FAIL();
    } catch (const Kor::Exception& error) {
        // Whatever directory the clone is in, the file reads as a path inside the tree.
        EXPECT_EQ(error.File(), "tests/Kor/Core/ExceptionTest.cpp");
        EXPECT_EQ(error.Message(), "Something failed.");
    }
}

TEST(Exception, AssertionsCarryTheConditionText) {
    const int count = 3;
    const std::vector<int> values;
    EXPECT_NO_THROW(KOR_ASSERT(count == 3));
    try {
        // The condition is 12 == 0. The message holds it as written, with its inner parentheses
        // and names rather than their values.
        KOR_ASSERT((count * sizeof(int)) == values.size());
        FAIL();
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(), "Assertion failed: (count * sizeof(int)) == values.size()");
    }
    try {
        KOR_ASSERT(!values.empty());
        FAIL();
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(), "Assertion failed: !values.empty()");
    }
}

TEST(Exception, DeviceErrorsAreCaughtAsExceptions) {
    try {
        // Caught below by reference to the base type, so one handler serves device errors too and
        // the text stays whole.
        throw Kor::Device::I2CException("Bus fault.", "a/Tamble/Kor/Device/I2C.cpp", 3);
    } catch (const Kor::Exception& error) {
        EXPECT_STREQ(error.what(), "Kor/Device/I2C.cpp:3: Bus fault.");
    }
}

TEST(Hex, FormatsEightUpperCaseDigits) {
    EXPECT_EQ(Kor::Hex(0u), "0x00000000");
    EXPECT_EQ(Kor::Hex(6407u), "0x00001907");
    // 2748 is ABC in hexadecimal; zeros fill it up to eight digits, the full width of a 32-bit
    // number.
    EXPECT_EQ(Kor::Hex(2748u), "0x00000ABC");
    EXPECT_EQ(Kor::Hex(4294967295u), "0xFFFFFFFF");
}

} // namespace
