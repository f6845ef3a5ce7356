#pragma once

#include <gtest/gtest.h>

#include "Kor/GL/OffscreenContext.h"

namespace Kor::Testing {

// A GL context current on the test's thread; GL objects of a test body are released before it.
class GLTest : public ::testing::Test {
protected:
    void SetUp() override { context.MakeCurrent(); }

    Kor::GL::OffscreenContext context;
};

} // namespace Kor::Testing
