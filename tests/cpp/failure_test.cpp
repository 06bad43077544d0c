/*
 * Checks that panic throws a Panic holding its exact text and writes a report naming the calling
 * file to stderr, and that the checked index and the equality assertion produce their fixed
 * messages.
 */
#include <gtest/gtest.h>

#include <vector>

#include "expect_panic.hpp"
#include "failure.hpp"

namespace quorbelin {
namespace {

TEST(Failure, PanicCarriesExactMessageAndReportsToStderr) {
    // Capture starts before the panic so the report it writes can be read afterwards.
    testing::internal::CaptureStderr();
    try {
        panic("capacity overflow");
        FAIL() << "panic returned";
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "capacity overflow");
        EXPECT_STREQ(p.what(), "capacity overflow");
    }
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("panicked at"), std::string::npos) << report;
    EXPECT_NE(report.find("failure_test.cpp:"), std::string::npos) << report;
    EXPECT_NE(report.find("\ncapacity overflow\n"), std::string::npos) << report;
}

TEST(Failure, CanonicalTexts) {
    std::vector<int> v{1, 2, 3};
    // Index 3 equals the length, one past the last element, so it panics.
    expect_panic([&] { at_checked(v, 3); }, "index out of bounds: the len is 3 but the index is 3");
    EXPECT_EQ(at_checked(v, 2), 3);
    expect_panic([] { panic_assert_eq("counts differ", "1", "2"); },
                 "assertion `left == right` failed: counts differ\n  left: 1\n right: 2");
}

}  // namespace
}  // namespace quorbelin
