// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/gating.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "capture/engine_state.h"
#include "config_home.h"
#include "platform/window.h"
#include "settings/settings.h"
#include "settings/trace.h"
#include "signal/buffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct LoggedLine {
    Transmission transmission;
    std::string suffix;
    size_t fileBytes = 0;  // bytes handed to the file when the line was written
};

// What the gate handed to the recording file and the log.
struct GateOutput {
    std::vector<uint32_t> blockSizes;
    Bytes bytes;
    std::vector<LoggedLine> lines;
    std::vector<size_t> lostBlocks;  // blocks (by number) the file does not take
};
GateOutput* gOutput = nullptr;

bool CaptureBlock(const uint8_t* block, uint32_t count) {
    const size_t number = gOutput->blockSizes.size();
    gOutput->blockSizes.push_back(count);
    const auto& lost = gOutput->lostBlocks;
    if (std::find(lost.begin(), lost.end(), number) != lost.end()) return false;
    gOutput->bytes.insert(gOutput->bytes.end(), block, block + count);
    return true;
}
void CaptureLine(const Transmission& transmission, const char* suffix) {
    gOutput->lines.push_back({transmission, suffix, gOutput->bytes.size()});
}

struct SquelchBarWatcher : StatusWindowPort {
    int squelchBarRepaints = 0;
    void PostCommand(int) override {}
    void SendCommand(int) override {}
    void SetItemInt(int, int, bool) override {}
    void InvalidateControl(int controlId) override { squelchBarRepaints += controlId == IDC_SQUELCH_BAR; }
    void SetTitle(const std::string&) override {}
    void EnableControl(int, bool) override {}
    void EnableMenuItem(int, bool) override {}
};

Bytes Samples16(const std::vector<int16_t>& values) {
    Bytes bytes(values.size() * 2);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Each test gates with a recording gate of its own, given its rules directly:
// nothing here reads or writes a settings file or a recording.
class SquelchGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        gate_.sinks = &sinks_;
        gate_.heldBack = &heldBack_;
        gOutput = &output_;
        SetStatusWindow(&status_);
        UseFormat(8000, 1, 8);
        Configure(/*delayMs=*/1000, /*antiClip=*/0, /*pip=*/0);
    }

    void TearDown() override {
        Reset();  // frees the held buffer
        gOutput = nullptr;
        SetStatusWindow(nullptr);
    }

    void UseFormat(uint32_t rate, uint16_t channels, uint16_t bits) {
        gate_.format = MakePcmFormat(rate, channels, bits);
    }

    // As recording starts: the delay is taken at the start, the beep and
    // the pre-roll with every buffer.
    void Configure(int delayMs, int antiClip, int pip) {
        delayMs_ = static_cast<uint32_t>(delayMs);
        antiClip_ = antiClip != 0;
        pip_ = pip != 0;
        Start();
    }
    void Start() { GateStart(gate_, delayMs_, FreeBufferQueue()); }
    void Stop() { GatePause(gate_); }
    void Reset() { GateReset(gate_, FreeBufferQueue()); }
    void StageByte(uint8_t byte) { StageBytes(gate_, &byte, 1); }

    static RECBUFF* Buffer(const Bytes& bytes) {
        RECBUFF* rb = AllocRecbuff();
        std::memcpy(rb->samples, bytes.data(), bytes.size());
        rb->hdr.dwBytesRecorded = static_cast<uint32_t>(bytes.size());
        return rb;
    }
    void Feed(const Bytes& bytes) {
        const GateRules rules = MakeGateRules(gate_.format, squelch_, gate_.squelchDelayMs, pip_, antiClip_);
        GateBuffer(gate_, rules, Buffer(bytes), FreeBufferQueue());
    }

    // Everything staged so far: written blocks, then what still waits.
    Bytes Staged() const {
        Bytes all = output_.bytes;
        all.insert(all.end(), gate_.staging, gate_.staging + gate_.stagedBytes);
        return all;
    }

    RecordingGate gate_;
    GateOutput output_;
    SquelchBarWatcher status_;
    int squelch_ = 5;
    uint32_t delayMs_ = 1000;
    bool antiClip_ = false;
    bool pip_ = false;

private:
    GateSinks sinks_{CaptureBlock, CaptureLine};
    HeldBackReader heldBack_ = [] { return RecordHeldBack{}; };  // no codec
};

// ---------------------------------------------------------------- levels

struct LevelCase {
    const char* name;
    int squelch;
    uint16_t channels;
    uint16_t bits;
    std::vector<int16_t> frame;  // 16-bit values, or bytes for 8-bit input
    bool opens;
    const char* label;
};

TEST_F(SquelchGateTest, OneFrameOpensTheGateExactlyAtTheThreshold) {
    const LevelCase cases[] = {
        {"5%: mono 1638 is quiet", 5, 1, 16, {1638}, false, kLabelNone},
        {"5%: mono 1639 is loud", 5, 1, 16, {1639}, true, kLabelNone},
        {"5%: mono -5000 is quiet (signed)", 5, 1, 16, {-5000}, false, kLabelNone},
        {"5%: mono byte 134 is quiet", 5, 1, 8, {134}, false, kLabelNone},
        {"5%: mono byte 135 is loud", 5, 1, 8, {135}, true, kLabelNone},
        {"5%: stereo -5000 right is loud", 5, 2, 16, {0, -5000}, true, kLabelRight},
        {"5%: stereo, both loud, left wins", 5, 2, 16, {2000, -2000}, true, kLabelLeft},
        // Stereo takes each channel's magnitude, on both sides of the threshold.
        {"5%: stereo left 1638 is quiet", 5, 2, 16, {1638, 0}, false, kLabelNone},
        {"5%: stereo left 1639 is loud", 5, 2, 16, {1639, 0}, true, kLabelLeft},
        {"5%: stereo right 1638 is quiet", 5, 2, 16, {0, 1638}, false, kLabelNone},
        {"5%: stereo right 1639 is loud", 5, 2, 16, {0, 1639}, true, kLabelRight},
        {"5%: stereo left -1638 is quiet", 5, 2, 16, {-1638, 0}, false, kLabelNone},
        {"5%: stereo right -1639 is loud", 5, 2, 16, {0, -1639}, true, kLabelRight},
        {"5%: stereo byte left 134 is quiet", 5, 2, 8, {134, 128}, false, kLabelNone},
        {"5%: stereo byte right 135 is loud", 5, 2, 8, {128, 135}, true, kLabelRight},
        {"5%: stereo byte right 122 is quiet", 5, 2, 8, {128, 122}, false, kLabelNone},
        {"5%: stereo byte left 121 is loud", 5, 2, 8, {121, 128}, true, kLabelLeft},
        {"100%: mono full scale never opens", 100, 1, 16, {32767}, false, kLabelNone},
        {"100%: stereo -32768 opens", 100, 2, 16, {-32768, 0}, true, kLabelLeft},
        {"100%: stereo byte 0 opens", 100, 2, 8, {128, 0}, true, kLabelRight},
        {"0%: stereo silence opens", 0, 2, 16, {0, 0}, true, kLabelLeft},
        {"0%: mono -1 stays quiet", 0, 1, 16, {-1}, false, kLabelNone},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        UseFormat(8000, c.channels, c.bits);
        squelch_ = c.squelch;
        Bytes frame;
        if (c.bits == 16) {
            frame = Samples16(c.frame);
        } else {
            for (int16_t b : c.frame) frame.push_back(static_cast<uint8_t>(b));
        }
        Feed(frame);
        EXPECT_EQ(gate_.squelchState, c.opens ? kSquelchOpen : kSquelchClosed);
        EXPECT_STREQ(gate_.channelLabel, c.label);
        EXPECT_EQ(gate_.writtenFrames, c.opens ? 1u : 0u);
        EXPECT_EQ(gate_.processedFrames, 1u);
    }
}

// The gate alone: rules and a buffer in, what opened, what to keep and what
// closed out, in order; nothing else is touched.
TEST(SquelchGateAlone, AnswersOpeningsRunsAndClosingsInOrder) {
    const GateRules rules = MakeGateRules(MakePcmFormat(8000, 2, 8), 5, /*delayMs=*/1, false, false);  // 8 frames
    ASSERT_EQ(rules.hangLimit, 8u);
    SquelchGate gate;
    Bytes first(2 * 40, 128);
    first[2 * 5 + 1] = 250;  // frame 5, right channel
    const std::span<const GateEvent> answer = gate.Process(rules, first.data(), 2 * 40);
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[0].kind, GateEvent::kOpen);
    EXPECT_EQ(answer[0].from, 5u);
    EXPECT_EQ(answer[1].kind, GateEvent::kStage);
    EXPECT_EQ(answer[1].from, 5u);
    EXPECT_EQ(answer[1].to, 5u + 1 + 8 + 1) << "the loud frame, the hang time and the closing frame";
    EXPECT_EQ(answer[2].kind, GateEvent::kClose);
    EXPECT_STREQ(answer[2].label, kLabelRight);
    EXPECT_EQ(gate.squelchState, kSquelchClosed);
    EXPECT_STREQ(gate.channelLabel, kLabelNone);

    Bytes second(2 * 30, 128);
    for (size_t i = 0; i < second.size(); i += 2) second[i] = 0;  // left loud throughout: open to the end
    const std::span<const GateEvent> open = gate.Process(rules, second.data(), 2 * 30);
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].kind, GateEvent::kOpen);
    EXPECT_EQ(open[1].kind, GateEvent::kStage);
    EXPECT_EQ(open[1].to, 30u);
    EXPECT_EQ(gate.squelchState, kSquelchOpen);
    EXPECT_STREQ(gate.channelLabel, kLabelLeft);
}

// ---------------------------------------------------------------- hang time

TEST_F(SquelchGateTest, HangTimeWritesHangLimitPlusOneQuietFramesAcrossBuffers) {
    const int repaintsBefore = status_.squelchBarRepaints;
    Bytes first(8001, 128);  // 8000 Hz, 1000 ms: hang limit 8000 frames
    first[0] = 200;
    Feed(first);
    EXPECT_EQ(gate_.squelchState, kSquelchOpen);
    EXPECT_TRUE(output_.lines.empty()) << "8000 quiet frames must not close the gate";

    Feed(Bytes(kRecBufferBytes, 128));
    ASSERT_EQ(output_.lines.size(), 1u);
    EXPECT_EQ(output_.lines[0].transmission.frameCount, 8002u);
    EXPECT_EQ(output_.lines[0].transmission.startPosition, 0u);
    EXPECT_EQ(output_.lines[0].suffix, "");
    EXPECT_EQ(gate_.squelchState, kSquelchClosed);
    EXPECT_EQ(gate_.writtenFrames, 8002u);
    EXPECT_EQ(gate_.transmission.frameCount, 0u);
    EXPECT_EQ(gate_.processedFrames, 8001u + kRecBufferBytes);
    EXPECT_EQ(Staged().size(), 8002u);
    EXPECT_EQ(status_.squelchBarRepaints - repaintsBefore, 2) << "one repaint at opening, one at closing";
}

TEST_F(SquelchGateTest, LoudFrameInHangTimeHoldsTheGateAndTheLastLoudChannelNamesTheLine) {
    UseFormat(8000, 2, 16);
    Configure(/*delayMs=*/100, 0, 0);  // hang limit 800 frames
    std::vector<int16_t> samples(2 * 2048, 0);
    samples[0] = 3000;  // frame 0: left
    samples[2 * 500 + 1] = -3000;  // frame 500: right only
    Feed(Samples16(samples));

    ASSERT_EQ(output_.lines.size(), 1u);
    EXPECT_EQ(output_.lines[0].suffix, kLabelRight);
    EXPECT_EQ(output_.lines[0].transmission.frameCount, 500u + 801u + 1u);
    EXPECT_STREQ(gate_.channelLabel, kLabelNone) << "the label is emptied after the line";
    EXPECT_EQ(gate_.squelchState, kSquelchClosed);
}

// ---------------------------------------------------------------- levels

// The levels of a run equal a plain sum over its samples, whatever its
// length, alignment and values: full-scale negatives square to the largest
// value, and a run longer than the vector code's block of 2^18 samples
// crosses its lanes' limits.
TEST(TransmissionLevelsOfARun, EqualAPlainSumOverEverySample) {
    std::mt19937 random(7);
    const auto any = [&] { return static_cast<int16_t>(random()); };
    const struct {
        const char* name;
        size_t samples;
        std::function<int16_t(size_t)> value;
    } cases[] = {
        {"empty", 0, [](size_t) { return int16_t{0}; }},
        {"one below a vector", 7, [&](size_t) { return any(); }},
        {"vectors and a tail", 8 * 5 + 3, [&](size_t) { return any(); }},
        {"the most negative value", 33, [](size_t) { return int16_t{-32768}; }},
        {"the most positive value", 33, [](size_t) { return int16_t{32767}; }},
        {"full scale past a block", (size_t{1} << 18) * 2 + 11, [](size_t) { return int16_t{-32768}; }},
        {"random past a block", (size_t{1} << 18) + 9, [&](size_t) { return any(); }},
    };
    for (const auto& c : cases) {
        for (const size_t offset :
             {size_t{0}, size_t{1}, size_t{2}}) {  // bytes before the run: no alignment is assumed
            SCOPED_TRACE(std::string(c.name) + ", offset " + std::to_string(offset));
            Bytes bytes(offset + c.samples * 2);
            uint32_t peak = 0;
            int64_t sumSquares = 0;
            for (size_t i = 0; i < c.samples; ++i) {
                const int16_t v = c.value(i);
                std::memcpy(&bytes[offset + i * 2], &v, 2);
                peak = std::max<uint32_t>(peak, static_cast<uint32_t>(std::abs(int32_t{v})));
                sumSquares += int64_t{v} * v;
            }
            TransmissionLevels levels;
            levels.peak = 5;  // what earlier runs found stays the least
            AddLevels(levels, bytes.data() + offset, static_cast<uint32_t>(c.samples * 2), true);
            EXPECT_EQ(levels.peak, std::max<uint32_t>(peak, 5));
            EXPECT_EQ(levels.sumSquares, static_cast<double>(sumSquares));
            EXPECT_EQ(levels.samples, c.samples);
        }
    }
    // 8-bit samples count 256 times their distance from the zero line.
    const Bytes bytes8 = {0, 128, 255, 100};
    TransmissionLevels levels8;
    AddLevels(levels8, bytes8.data(), 4, false);
    EXPECT_EQ(levels8.peak, 32768u);
    EXPECT_EQ(levels8.sumSquares, 65536.0 * (128 * 128 + 0 + 127 * 127 + 28 * 28));
    EXPECT_EQ(levels8.samples, 4u);
}

// ---------------------------------------------------------------- tone

TEST(SquelchTone, LastsWholeCyclesAtHalfScaleAtEveryRate) {
    const struct {
        uint32_t rate;
        uint32_t frames;
    } cases[] = {{8000, 400}, {11025, 551}, {22050, 1102}, {32000, 1600}, {44100, 2205}, {48000, 2400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const Bytes stereo16 = MakeTone(kToneFrequencyHz, kToneDurationS, kToneAmplitude, MakePcmFormat(c.rate, 2, 16));
        ASSERT_EQ(stereo16.size(), c.frames * 4u);
        int lowest = 0, highest = 0, crossings = 0, previous = 0;
        for (uint32_t i = 0; i < c.frames; ++i) {
            int16_t left, right;
            std::memcpy(&left, &stereo16[i * 4], 2);
            std::memcpy(&right, &stereo16[i * 4 + 2], 2);
            EXPECT_EQ(left, right);
            lowest = std::min<int>(lowest, left);
            highest = std::max<int>(highest, left);
            if (i > 0 && (previous < 0) != (left < 0)) ++crossings;
            previous = left;
        }
        EXPECT_GE(lowest, -16384);
        EXPECT_LE(highest, 16384);
        EXPECT_GT(highest, 15000) << "reaches about half scale";
        EXPECT_NEAR(crossings, 2 * 125, 2) << "125 cycles of 2500 Hz";

        const Bytes mono8 = MakeTone(kToneFrequencyHz, kToneDurationS, kToneAmplitude, MakePcmFormat(c.rate, 1, 8));
        ASSERT_EQ(mono8.size(), c.frames);
        EXPECT_EQ(mono8[0], 128);
        for (uint8_t b : mono8) {
            EXPECT_GE(b, 64);
            EXPECT_LE(b, 192);
        }
    }
}

TEST_F(SquelchGateTest, ToneCountsAsWrittenButNotAsTransmissionAndPrecedesItsFrames) {
    Configure(/*delayMs=*/30, /*antiClip=*/0, /*pip=*/1);  // hang limit 240
    const Bytes tone = MakeTone(kToneFrequencyHz, kToneDurationS, kToneAmplitude, gate_.format);
    ASSERT_EQ(tone.size(), 400u);
    Bytes feed(1000, 128);
    std::fill(feed.begin(), feed.begin() + 100, 200);  // first transmission: 100 loud frames
    std::fill(feed.begin() + 900, feed.begin() + 950, 220);  // second one, still open at the end
    Feed(feed);
    Stop();

    ASSERT_EQ(output_.lines.size(), 2u);
    EXPECT_EQ(output_.lines[0].transmission.startPosition, 0u);
    EXPECT_EQ(output_.lines[0].transmission.frameCount, 100u + 241u);
    EXPECT_EQ(output_.lines[1].transmission.startPosition, 400u + 341u) << "position of the tone's first frame";
    EXPECT_EQ(output_.lines[1].transmission.frameCount, 100u);  // frames 900..999
    EXPECT_EQ(gate_.writtenFrames, 400u + 341u + 400u + 100u);

    const Bytes staged = Staged();
    ASSERT_EQ(staged.size(), gate_.writtenFrames);
    EXPECT_TRUE(std::equal(tone.begin(), tone.end(), staged.begin()));
    EXPECT_TRUE(std::equal(tone.begin(), tone.end(), staged.begin() + 741));
    EXPECT_EQ(staged[400], 200);
    EXPECT_EQ(staged[741 + 400], 220);
}

// ---------------------------------------------------------------- pre-roll

struct PreRollCase {
    const char* name;
    uint32_t rate;
    uint16_t channels;
    uint16_t bits;
    uint32_t heldBytes;  // 0: first buffer after SquelchInit
    uint32_t openingByte;
    uint32_t fromHeld;
    uint32_t fromCurrent;
};

TEST_F(SquelchGateTest, PreRollReachesBackIntoTheHeldBufferWhenNeeded) {
    const PreRollCase cases[] = {
        {"44100 stereo 16, full held buffer", 44100, 2, 16, kRecBufferBytes, 1000, 4280, 1000},
        {"44100 stereo 16, all in the current buffer", 44100, 2, 16, kRecBufferBytes, 6000, 0, 5280},
        {"48000 stereo 16, short held buffer", 48000, 2, 16, 2000, 40, 2000, 40},
        {"8000 mono 8, first buffer: shorter pre-roll", 8000, 1, 8, 0, 100, 0, 100},
    };
    for (const PreRollCase& c : cases) {
        SCOPED_TRACE(c.name);
        UseFormat(c.rate, c.channels, c.bits);
        Configure(/*delayMs=*/2000, /*antiClip=*/1, /*pip=*/0);  // stays open to the buffer's end
        const uint32_t frameBytes = gate_.format.nBlockAlign;
        const uint32_t stagedBefore = static_cast<uint32_t>(Staged().size());
        const uint64_t writtenBefore = gate_.writtenFrames;

        // Quiet, but every byte different, so the copied ranges can be told apart.
        const auto quietPattern = [&](uint32_t bytes, uint8_t seed) {
            Bytes b(bytes);
            for (uint32_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
            if (c.bits == 16) {
                for (uint32_t i = 1; i < bytes; i += 2) b[i] = 0x01;  // 256..511: below 5%
            } else {
                for (auto& v : b) v = static_cast<uint8_t>(128 + v % 4);
            }
            return b;
        };
        const Bytes held = quietPattern(c.heldBytes, 3);
        if (c.heldBytes > 0) Feed(held);
        Bytes current = quietPattern(kRecBufferBytes, 11);
        const uint8_t loudByte = c.bits == 16 ? 0x7F : 0xF0;
        for (uint32_t i = c.openingByte; i < c.openingByte + frameBytes; ++i) current[i] = loudByte;
        Feed(current);

        const Bytes all = Staged();
        const Bytes staged(all.begin() + stagedBefore, all.end());
        Bytes expected(held.end() - c.fromHeld, held.end());
        expected.insert(expected.end(), current.begin() + c.openingByte - c.fromCurrent,
                        current.begin() + c.openingByte + frameBytes);
        ASSERT_GE(staged.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), staged.begin()));

        const uint32_t preRollFrames = (c.fromHeld + c.fromCurrent) / frameBytes;
        const uint32_t framesFromOpening = (kRecBufferBytes - c.openingByte) / frameBytes;
        EXPECT_EQ(gate_.writtenFrames - writtenBefore, preRollFrames + framesFromOpening);
        EXPECT_EQ(gate_.transmission.frameCount, preRollFrames + framesFromOpening);

        Stop();
        Reset();
    }
}

// ---------------------------------------------------------------- staging

TEST_F(SquelchGateTest, StagingWritesExactBlocksOnlyWhenTheNextByteArrives) {
    Bytes run(32768);
    for (size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint8_t>(i * 13);
    StageBytes(gate_, run.data(), static_cast<uint32_t>(run.size()));
    EXPECT_TRUE(output_.blockSizes.empty()) << "a full staging buffer waits for the next byte";

    StageByte(0xA5);
    ASSERT_EQ(output_.blockSizes, std::vector<uint32_t>{32768});
    EXPECT_EQ(output_.bytes, run);
    EXPECT_EQ(gate_.stagedBytes, 1u);
    EXPECT_EQ(gate_.staging[0], 0xA5);

    // A long run crosses block boundaries the same way.
    Bytes longRun(70000);
    for (size_t i = 0; i < longRun.size(); ++i) longRun[i] = static_cast<uint8_t>(i * 31 + 1);
    StageBytes(gate_, longRun.data(), static_cast<uint32_t>(longRun.size()));
    EXPECT_EQ(output_.blockSizes, (std::vector<uint32_t>{32768, 32768, 32768}));
    EXPECT_EQ(gate_.stagedBytes, 70001u - 2 * 32768u);
    Bytes expected = run;
    expected.push_back(0xA5);
    expected.insert(expected.end(), longRun.begin(), longRun.end());
    EXPECT_EQ(Staged(), expected);
}

// ---------------------------------------------------------------- pause, resume, close

TEST_F(SquelchGateTest, PauseLogsTheOpenTransmissionAndResumeContinuesTheTimeline) {
    Bytes feed(1000, 128);
    std::fill(feed.begin() + 900, feed.end(), 200);
    Feed(feed);
    ASSERT_EQ(gate_.squelchState, kSquelchOpen);

    Stop();
    ASSERT_EQ(output_.lines.size(), 1u);
    EXPECT_EQ(output_.lines[0].suffix, "");
    EXPECT_EQ(output_.lines[0].transmission.frameCount, 100u);
    EXPECT_EQ(output_.lines[0].fileBytes, 100u) << "the audio reaches the file before its line";
    EXPECT_EQ(gate_.squelchState, kSquelchClosed);
    EXPECT_EQ(gate_.stagedBytes, 0u);

    Start();
    EXPECT_EQ(output_.bytes.size(), 100u);
    EXPECT_EQ(output_.lines.size(), 1u);
    EXPECT_EQ(gate_.writtenFrames, 100u);
    EXPECT_EQ(gate_.processedFrames, 1000u);

    Feed(Bytes(10, 200));
    Stop();
    ASSERT_EQ(output_.lines.size(), 2u);
    EXPECT_EQ(output_.lines[1].transmission.startPosition, 100u);
}

// A day at 48000 Hz passes 2^32 frames: the counts and positions go on past it.
TEST_F(SquelchGateTest, CountsGoOnPastTwoToThe32Frames) {
    constexpr uint64_t kNearWrap = (uint64_t{1} << 32) - 5;
    gate_.processedFrames = kNearWrap;
    gate_.writtenFrames = kNearWrap;
    Feed(Bytes(100, 200));
    Stop();
    ASSERT_EQ(output_.lines.size(), 1u);
    EXPECT_EQ(output_.lines[0].transmission.startPosition, kNearWrap);
    EXPECT_EQ(output_.lines[0].transmission.frameCount, 100u);
    EXPECT_EQ(gate_.processedFrames, kNearWrap + 100);
    EXPECT_EQ(gate_.writtenFrames, kNearWrap + 100);
}

// A block the file did not take (answered Ignore or Abort) is not in the
// file: the relative times of later lines count without it.
TEST_F(SquelchGateTest, LostBlockLeavesLaterRelativeTimesTrueToTheFile) {
    Configure(30, 0, 0);  // 241 quiet frames close the gate
    const auto feedLong = [&](const Bytes& bytes) {
        for (size_t at = 0; at < bytes.size(); at += kRecBufferBytes)
            Feed(Bytes(bytes.data() + at, bytes.data() + std::min(bytes.size(), at + kRecBufferBytes)));
    };
    struct Case {
        const char* name;
        size_t lostBlock;
        uint64_t secondStart;  // in frames, as the file holds them
        uint64_t firstFrames;  // the first line's duration: what the file took of it
    };
    // The first transmission is 40000 loud frames and its hang time: one
    // full block, then the rest as a short block when it closes.
    const Case cases[] = {
        {"full block", 0, 40241 - kStagingBytes, 40241 - kStagingBytes},
        {"short block", 1, kStagingBytes, kStagingBytes},
        {"none", 99, 40241, 40241},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        output_ = {};
        output_.lostBlocks = {c.lostBlock};
        Bytes feed(40000, 200);
        feed.resize(feed.size() + 1000, 128);
        feed.resize(feed.size() + 100, 200);
        feedLong(feed);
        Stop();
        ASSERT_EQ(output_.lines.size(), 2u);
        EXPECT_EQ(output_.lines[1].transmission.startPosition, c.secondStart);
        EXPECT_EQ(output_.lines[0].transmission.frameCount, c.firstFrames);
        EXPECT_EQ(gate_.writtenFrames, output_.bytes.size());
        Reset();
    }
}

// The index cuts the file at each transmission's slice: the slices must
// follow each other exactly over what the file took, tone and pre-roll
// included, also when a block was lost and across a pause.
TEST_F(SquelchGateTest, SlicesTileWhatTheFileTookWithToneLostBlocksAndPause) {
    Configure(30, 1, 1);  // 241 quiet frames close the gate; beep and pre-roll on
    for (const size_t lostBlock : {size_t{0}, size_t{1}, size_t{99}}) {
        SCOPED_TRACE(lostBlock);
        output_ = {};
        output_.lostBlocks = {lostBlock};
        Bytes feed(500, 128);
        for (int burst = 0; burst < 4; ++burst) {
            feed.resize(feed.size() + 9000, burst % 2 == 0 ? 200 : 190);
            feed.resize(feed.size() + 1000, 128);
        }
        feed.resize(feed.size() + 300, 200);  // open at the pause
        for (size_t at = 0; at < feed.size(); at += kRecBufferBytes)
            Feed(Bytes(feed.data() + at, feed.data() + std::min(feed.size(), at + kRecBufferBytes)));
        Stop();
        ASSERT_EQ(output_.lines.size(), 5u);
        uint64_t position = 0;
        for (const LoggedLine& line : output_.lines) {
            EXPECT_EQ(line.transmission.startPosition, position);
            EXPECT_GE(line.transmission.endPosition, position);
            // The line lists no more audio than its slice holds.
            EXPECT_LE(line.transmission.frameCount, line.transmission.endPosition - position);
            position = line.transmission.endPosition;
            // Each slice is in the file when its line is written.
            EXPECT_LE(position, line.fileBytes);
        }
        EXPECT_EQ(position, output_.bytes.size());
        // Levels are of the transmission's own audio, in steps of 256 from
        // the zero line; the beep (half scale) is left out.
        EXPECT_EQ(output_.lines[0].transmission.levels.peak, 72u * 256u);
        EXPECT_EQ(output_.lines[1].transmission.levels.peak, 62u * 256u);
        Reset();
    }
}

// A label left by a stereo recording that ended with a pause must not name a
// channel on the lines of the next recording, which may be mono.
TEST_F(SquelchGateTest, NextRecordingStartsWithoutTheLastRecordingsChannelLabel) {
    UseFormat(8000, 2, 8);
    Configure(30, 0, 0);
    Feed(Bytes{200, 128, 200, 128});
    Stop();
    Reset();

    UseFormat(8000, 1, 8);
    Configure(30, 0, 0);
    Bytes feed(1000, 128);
    feed[0] = 200;
    Feed(feed);
    ASSERT_EQ(output_.lines.size(), 2u);
    EXPECT_EQ(output_.lines[1].suffix, "");
}

// The trace of a run, from `run` starting the trace to its end.
template <class Run>
std::string TraceOf(Run run) {
    const std::filesystem::path tracePath =
        std::filesystem::temp_directory_path() / ("tessaly-gate-trace-" + std::to_string(getpid()) + ".log");
    ProcessTrace().Start(true, tracePath.c_str());
    run();
    ProcessTrace().Start(false, nullptr);
    std::ifstream in(tracePath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::filesystem::remove(tracePath);
    return text.str();
}

int CountIn(const std::string& trace, const std::string& piece) {
    int n = 0;
    for (size_t at = trace.find(piece); at != std::string::npos; at = trace.find(piece, at + 1)) ++n;
    return n;
}

TEST_F(SquelchGateTest, TracesEveryStateChangeAndThePreRollRanges) {
    const std::string trace = TraceOf([&] {
        Configure(/*delayMs=*/1000, /*antiClip=*/1, /*pip=*/0);
        Feed(Bytes(500, 128));
        Bytes opening(500, 128);
        opening[100] = 250;  // 240 bytes of pre-roll: 100 from here, 140 from the held buffer
        Feed(opening);
        Stop();
        Reset();
    });
    EXPECT_EQ(CountIn(trace, "SquelchState changed to 0\r\n"), 1);
    EXPECT_EQ(CountIn(trace, "SquelchState changed to 1\r\n"), 3) << "start, stop and reset, each a repaint too";
    EXPECT_EQ(CountIn(trace, "Sample Ptr: "), 1);
    EXPECT_EQ(CountIn(trace, ", CountA: 64\r\n"), 1);  // hexadecimal 100
    EXPECT_EQ(CountIn(trace, ", CountB: 8C\r\n"), 1);  // hexadecimal 140
}

// The window's gate goes by its named steps, each traced on entry. Without
// audio they write nothing; the delay comes from a settings folder of this test.
TEST(WindowGate, NamedStepsTraceTheirEntries) {
    const ScratchSettings settings{"tessaly-gate"};
    EngineState state;  // the window's gate, of this test only
    const std::string trace = TraceOf([] {
        SquelchInit();
        SquelchStop();
        SquelchReset(FreeBufferQueue());
    });
    EXPECT_EQ(CountIn(trace, "SquelchInit Entered\r\n"), 1);
    EXPECT_EQ(CountIn(trace, "SquelchStop Entered\r\n"), 1);
    EXPECT_EQ(CountIn(trace, "SquelchReset Entered\r\n"), 1);
    EXPECT_EQ(CountIn(trace, "SquelchState changed to 1\r\n"), 3) << "init, stop and reset, each a repaint too";
}

// A buffer that the device returns after the pause can reopen the gate; that
// transmission must get its own line when recording resumes or closes.
TEST_F(SquelchGateTest, TransmissionReopenedAfterPauseGetsItsOwnLine) {
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "closed" : "resumed");
        output_ = {};
        UseFormat(8000, 2, 8);
        Configure(/*delayMs=*/1000, 0, 0);

        Bytes late(2 * 300, 128);
        late[2 * 100 + 1] = 250;  // right channel loud
        Feed(Bytes(2 * 50, 128));
        Stop();
        ASSERT_TRUE(output_.lines.empty());
        Feed(late);  // the device's last buffer after the stop
        ASSERT_EQ(gate_.squelchState, kSquelchOpen);

        if (closing) {
            Reset();
        } else {
            Start();
        }
        ASSERT_EQ(output_.lines.size(), 1u);
        EXPECT_EQ(output_.lines[0].transmission.frameCount, 200u);
        EXPECT_EQ(output_.lines[0].suffix, "");
        EXPECT_EQ(gate_.transmission.frameCount, 0u);
        EXPECT_STREQ(gate_.channelLabel, kLabelNone);
        EXPECT_EQ(gate_.squelchState, kSquelchClosed);

        if (!closing) {
            Bytes next(2 * 10, 128);
            next[0] = 0;  // left loud
            Feed(next);
            Stop();
            ASSERT_EQ(output_.lines.size(), 2u);
            EXPECT_EQ(output_.lines[1].transmission.frameCount, 10u) << "no frames carried over";
            EXPECT_EQ(output_.lines[1].transmission.startPosition, 200u);
        }
        Reset();
    }
}

// ---------------------------------------------------------------- the rule, frame by frame

// The gate's rule written plainly, one frame at a time: the gate works on
// runs of frames and must give exactly the same output.
struct FrameByFrameGate {
    Bytes out;
    std::vector<LoggedLine> lines;
    uint32_t written = 0, processed = 0, hang = 0;
    int32_t state = kSquelchClosed;
    Transmission transmission;
    std::string label;
    Bytes held;

    void Process(const Bytes& buffer, const WAVEFORMATEX& f, int squelch, uint32_t hangLimit, bool pip, bool antiClip) {
        const double threshold = squelch * 0.01 * 32768;
        const uint32_t align = f.nBlockAlign;
        const auto level = [&](uint32_t frame, uint32_t channel) -> int32_t {
            if (f.wBitsPerSample == 8) return Sample8To16(buffer[frame * align + channel]);
            int16_t v;
            std::memcpy(&v, &buffer[frame * align + channel * 2], 2);
            return v;
        };
        const auto stage = [&](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); };
        for (uint32_t i = 0; i < buffer.size() / align; ++i) {
            bool loud = false;
            if (f.nChannels == 2) {
                if (std::abs(level(i, 0)) >= threshold) {
                    loud = true;
                    label = kLabelLeft;
                } else if (std::abs(level(i, 1)) >= threshold) {
                    loud = true;
                    label = kLabelRight;
                }
            } else {
                loud = level(i, 0) >= threshold;
            }
            if (loud) {
                hang = 0;
                if (state == kSquelchClosed) {
                    state = kSquelchOpen;
                    transmission.startPosition = written;
                    if (pip) {
                        const Bytes tone = MakeTone(2500, 0.05, 0.5, f);
                        stage(tone.data(), tone.size());
                        written += static_cast<uint32_t>(tone.size()) / align;
                    }
                    if (antiClip) {
                        const uint32_t want = align * (f.nSamplesPerSec / 1000) * 30;
                        const uint32_t before = i * align;
                        uint32_t copied = std::min(want, before);
                        if (before < want && !held.empty()) {
                            const size_t fromHeld = std::min<size_t>(want - before, held.size());
                            stage(held.data() + held.size() - fromHeld, fromHeld);
                            copied += static_cast<uint32_t>(fromHeld);
                        }
                        stage(buffer.data() + before - std::min(want, before), std::min(want, before));
                        written += copied / align;
                        transmission.frameCount += copied / align;
                    }
                }
                stage(&buffer[i * align], align);
                ++written;
                ++transmission.frameCount;
            } else if (state == kSquelchOpen) {
                stage(&buffer[i * align], align);
                ++written;
                ++transmission.frameCount;
                if (hang >= hangLimit) {
                    state = kSquelchClosed;
                    lines.push_back({transmission, label, out.size()});
                    label.clear();
                    transmission.frameCount = 0;
                }
                ++hang;
            }
            ++processed;
        }
        held = buffer;
    }
};

TEST_F(SquelchGateTest, RunsGiveTheSameOutputAsTheFrameByFrameRule) {
    std::mt19937 random(20240611);
    const struct { uint16_t channels, bits; } layouts[] = {{1, 8}, {2, 8}, {1, 16}, {2, 16}};
    // Squelch is not range-checked when read, so levels beyond the scale's
    // ends count too; hang times shorter and longer than a buffer.
    const struct {
        int squelch;
        uint32_t delayMs;
    } cases[] = {{0, 20},  {5, 20},  {37, 20},  {100, 20}, {-100, 20},
                 {-1, 20}, {99, 20}, {101, 20}, {5, 1500}, {37, 1500}};
    for (const auto& layout : layouts) {
        for (const auto& [squelch, delayMs] : cases) {
            SCOPED_TRACE(testing::Message() << layout.channels << " ch " << layout.bits << " bit, squelch " << squelch
                                            << ", delay " << delayMs << " ms");
            output_ = {};
            gate_.channelLabel = kLabelNone;  // as at program start, like the reference
            UseFormat(8000, layout.channels, layout.bits);
            squelch_ = squelch;
            Configure(static_cast<int>(delayMs), 0, 0);
            gate_.squelchDelayMs = delayMs;  // the live value: the file gives no less than 30 ms
            const uint32_t hangLimit = delayMs * 8;  // frames at 8000 Hz
            const WAVEFORMATEX& f = gate_.format;
            FrameByFrameGate reference;

            bool pip = false, antiClip = false;  // as Configure left them
            for (int n = 0; n < 24; ++n) {
                // The beep and the pre-roll change between buffers, as the Options window may change them.
                if (const bool next = random() % 3 == 0; next != pip) pip_ = pip = next;
                if (const bool next = random() % 2 == 0; next != antiClip) antiClip_ = antiClip = next;
                // Bursts of levels around the threshold, some buffers partly filled.
                const uint32_t bytes = random() % 4 == 0 ? 1 + random() % kRecBufferBytes : kRecBufferBytes;
                const uint32_t frames = std::max(1u, bytes / f.nBlockAlign);
                Bytes buffer(frames * f.nBlockAlign);
                int32_t spread = 200;
                for (uint32_t i = 0; i < buffer.size(); i += (layout.bits / 8)) {
                    if (random() % 97 == 0) spread = std::array<int32_t, 4>{40, 1700, 12000, 32768}[random() % 4];
                    const int32_t v = static_cast<int32_t>(random() % static_cast<uint32_t>(2 * spread + 1)) - spread;
                    if (layout.bits == 16) {
                        const int16_t s = static_cast<int16_t>(std::clamp(v, -32768, 32767));
                        std::memcpy(&buffer[i], &s, 2);
                    } else {
                        buffer[i] = static_cast<uint8_t>(std::clamp(v / 256 + 128, 0, 255));
                    }
                }
                reference.Process(buffer, f, squelch, hangLimit, pip, antiClip);
                Feed(buffer);
            }
            Stop();
            if (reference.transmission.frameCount > 0)
                reference.lines.push_back({reference.transmission, "", reference.out.size()});

            if (squelch == 5 && delayMs == 20) {
                ASSERT_GT(reference.lines.size(), 10u) << "the feed must open and close the gate";
            }
            ASSERT_EQ(Staged(), reference.out);
            for (uint32_t size : output_.blockSizes) EXPECT_LE(size, kStagingBytes);
            ASSERT_EQ(output_.lines.size(), reference.lines.size());
            for (size_t i = 0; i < reference.lines.size(); ++i) {
                EXPECT_EQ(output_.lines[i].transmission.startPosition, reference.lines[i].transmission.startPosition);
                EXPECT_EQ(output_.lines[i].transmission.frameCount, reference.lines[i].transmission.frameCount);
                EXPECT_EQ(output_.lines[i].suffix, reference.lines[i].suffix);
                // Whatever happens after a line, the file already holds the audio it lists.
                EXPECT_GE(output_.lines[i].fileBytes, reference.lines[i].fileBytes);
            }
            EXPECT_EQ(gate_.writtenFrames, reference.written);
            EXPECT_EQ(gate_.processedFrames, reference.processed);
            Reset();
        }
    }
}

// ---------------------------------------------------------------- a codec that holds back

// A stand-in codec over what the file was handed (8-bit mono: a byte a
// frame): it gives out whole blocks of `block` frames, the last `lookAhead`
// frames given always held back as well.
struct HeldBackCodec {
    uint64_t block;
    uint64_t lookAhead;
    uint64_t Complete(uint64_t given) const { return given > lookAhead ? (given - lookAhead) / block * block : 0; }
};
const HeldBackCodec* gCodec = nullptr;

RecordHeldBack FakeHeldBack() {
    const uint64_t given = gOutput->bytes.size();
    const uint64_t held = given - gCodec->Complete(given);
    return {true, held, gCodec->block - given % gCodec->block};
}

// Each line is written only once the file holds its slice in full: silence
// finishes the block (and pushes out a look-ahead), the slice ends where
// the file's whole blocks end, and the silence still held opens the next
// slice, so the slices tile. The silence is neither the transmission's
// audio nor its length in the log.
TEST_F(SquelchGateTest, WithACodecHoldingBackEachSliceIsInTheFileBeforeItsLine) {
    struct Case {
        const char* name;
        HeldBackCodec codec;
    };
    const Case cases[] = {{"unfinished block", {100, 0}}, {"look-ahead", {100, 150}}};
    Bytes first(kRecBufferBytes, 128);
    first[10] = first[1000] = first[kRecBufferBytes - 50] = 200;  // the last one ends in the next buffer
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        output_ = GateOutput{};
        Configure(30, 0, 0);  // 241 quiet frames close the gate
        gCodec = &c.codec;
        HeldBackReader fake = FakeHeldBack;
        HeldBackReader* const saved = gate_.heldBack;
        gate_.heldBack = &fake;
        Feed(first);
        Feed(Bytes(kRecBufferBytes, 128));
        gate_.heldBack = saved;

        ASSERT_EQ(output_.lines.size(), 3u);
        uint64_t start = 0;
        for (const LoggedLine& line : output_.lines) {
            const Transmission& t = line.transmission;
            EXPECT_EQ(t.startPosition, start);
            EXPECT_EQ(t.endPosition % c.codec.block, 0u) << "ends where the file's whole blocks end";
            EXPECT_LE(t.endPosition, c.codec.Complete(line.fileBytes)) << "in the file in full before its line";
            EXPECT_GE(t.endPosition - t.startPosition, 242u) << "all of its audio";
            EXPECT_EQ(t.frameCount, 242u) << "the loud frame and 241 quiet ones, no silence";
            EXPECT_EQ(t.levels.samples, 242u);
            start = t.endPosition;
        }
        EXPECT_EQ(gate_.heldFrames, output_.bytes.size() - start) << "what is still held opens the next slice";
    }
    gCodec = nullptr;
}

}  // namespace
