// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error.h"

// A failure must never read as success, however it was made: a caller
// that took one for the other would report a recording that is not there.
TEST(ErrorValues, AFailureNeverReadsAsSuccess) {
    struct Case {
        const char* name;
        Error error;
        bool ok;
        FileCause cause;
        std::string message;
    };
    const Case cases[] = {
        {"default", Error{}, true, kCauseNone, ""},
        {"bare cause", Error(kCauseDiskFull), false, kCauseDiskFull, ""},
        {"cause and text", Failure(kCauseFileNotFound, "gone"), false, kCauseFileNotFound, "gone"},
        {"text only", Failure("no sound input"), false, kCauseGeneric, "no sound input"},
        {"failure without a cause", Failure(kCauseNone, "odd"), false, kCauseGeneric, "odd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.ok(), c.ok);
        EXPECT_EQ(c.error.failed(), !c.ok);
        EXPECT_EQ(c.error.cause, c.cause);
        EXPECT_TRUE(c.error == c.cause);
        EXPECT_EQ(c.error.message, c.message);
    }
}

TEST(ErrorValues, AResultHoldsTheValueOrWhyThereIsNone) {
    const Result<std::vector<int>> value = std::vector<int>{1, 2};
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value.value(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(value.error().ok());

    const Result<std::vector<int>> failed = Failure(kCauseBadPath, "no such folder");
    EXPECT_TRUE(failed.failed());
    EXPECT_EQ(failed.error().cause, kCauseBadPath);
    EXPECT_EQ(failed.error().message, "no such folder");

    // Made from a success by mistake, it still has no value to give.
    const Result<int> empty = Error{};
    EXPECT_TRUE(empty.failed());
    EXPECT_TRUE(empty.error().failed());
}
