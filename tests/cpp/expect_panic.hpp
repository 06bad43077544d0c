#pragma once
// Internal failures checked by their exact text, for every C++ test file.

#include <gtest/gtest.h>

#include <string>

#include "failure.hpp"

namespace quorbelin {

/// Runs `f`, expects a Panic with exactly `message`, and swallows the stderr report.
template <class F>
void expect_panic(F&& f, const std::string& message) {
    testing::internal::CaptureStderr();
    try {
        f();
        testing::internal::GetCapturedStderr();
        ADD_FAILURE() << "no panic, expected: " << message;
    } catch (const Panic& p) {
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(p.message(), message);
    }
}

}  // namespace quorbelin
