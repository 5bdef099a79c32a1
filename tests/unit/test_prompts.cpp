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

// A failure asked about again after a Retry is said once; a command's
// prefix stands in place of the caption, and a box's line (the file and the
// system's reason) in place of its text.
TEST(HeadlessPromptsTest, SaysARetriedFailureOnceWithTheCommandsPrefix) {
    HeadlessPrompts prompts("tessaly record: ");
    MessageBoxRequest question = Question();
    question.line = "can't write 'x.LOG': No space left on device";
    ::testing::internal::CaptureStderr();
    for (BoxAnswer answer : {BoxAnswer::Retry, BoxAnswer::Retry, BoxAnswer::Retry, BoxAnswer::Abort})
        EXPECT_EQ(prompts.MessageBox(question), answer);
    EXPECT_EQ(prompts.MessageBox(Question()), BoxAnswer::Retry);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "tessaly record: can't write 'x.LOG': No space left on device\n"
              "tessaly record: I/O Error 13 during log file write.\n");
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
