// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/prompts.h"

#include <gtest/gtest.h>

namespace {

MessageBoxRequest Question() {
    MessageBoxRequest r;
    r.text = "I/O Error 13 during log file write.";
    r.caption = kDefaultErrorCaption;
    r.buttons = BoxButtons::AbortRetryIgnore;
    return r;
}

// A headless run has nobody to answer: it must give up after a few retries
// instead of retrying one failing write forever.
TEST(HeadlessPromptsTest, RetriesThreeTimesThenAbortsAndStartsOver) {
    HeadlessPrompts prompts;
    ::testing::internal::CaptureStderr();
    const BoxAnswer expected[] = {BoxAnswer::Retry, BoxAnswer::Retry, BoxAnswer::Retry, BoxAnswer::Abort,
                                  BoxAnswer::Retry};
    for (BoxAnswer answer : expected) EXPECT_EQ(prompts.MessageBox(Question()), answer);

    MessageBoxRequest note;
    note.text = "Queue being deleted before queue empty";
    EXPECT_EQ(prompts.MessageBox(note), BoxAnswer::Ok);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error: I/O Error 13 during log file write.\n"), std::string::npos);
    EXPECT_NE(err.find("\nQueue being deleted before queue empty\n"), std::string::npos) << "no caption, no prefix";
}

TEST(HeadlessPromptsTest, SetPromptsNullRestoresTheDefault) {
    Prompts& headless = CurrentPrompts();
    EXPECT_FALSE(headless.IsInteractive());
    HeadlessPrompts other;
    SetPrompts(&other);
    EXPECT_EQ(&CurrentPrompts(), &other);
    SetPrompts(nullptr);
    EXPECT_EQ(&CurrentPrompts(), &headless);
}

}  // namespace
