// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture/filled_buffer.h"
#include "signal/buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "config_home.h"
#include "signal/recorder_state.h"
#include "platform/window.h"
#include "capture/engine_state.h"
#include "capture/gating.h"

namespace {

// Runs captured buffers through offset correction, metering and recycling, and checks the results
// to the exact number. A test sets the format and calibration in state_, fills a RECBUFF by hand
// and passes it to OnBufferFilled, or to the measuring functions directly. It then reads back the
// samples and what Calibration(), Meter() and Gate() report. This display keeps the last value
// posted per control, so offsets shown to the user can be checked too. OnBufferFilled takes the
// buffer over, while MeasureDcOffset and UpdateMeter leave it with the test, which must free it.
struct OffsetDisplay : StatusWindowPort {
    std::map<int, int> items;
    void PostCommand(int) override {}
    void SendCommand(int) override {}
    void SetItemInt(int controlId, int value, bool isSigned) override {
        // Offsets can be negative, so each one has to be posted as signed.
        EXPECT_TRUE(isSigned);
        items[controlId] = value;
    }
    void InvalidateControl(int) override {}
    void SetTitle(const std::string&) override {}
    void EnableControl(int, bool) override {}
    void EnableMenuItem(int, bool) override {}
};

// The sinks discard what the gate passes on; returning true reports the block as accepted.
bool IgnoreBlock(const uint8_t*, uint32_t) { return true; }
void IgnoreLine(const Transmission&, const char*) {}

// The values must fit in the samples area, as nothing here checks the size. The recorded length is
// in bytes: 512 values give 1024.
RECBUFF* Buffer16(const std::vector<int16_t>& values) {
    RECBUFF* rb = AllocRecbuff();
    std::memcpy(rb->samples, values.data(), values.size() * 2);
    rb->hdr.dwBytesRecorded = static_cast<uint32_t>(values.size() * 2);
    return rb;
}

RECBUFF* Buffer8(const std::vector<uint8_t>& bytes) {
    RECBUFF* rb = AllocRecbuff();
    std::memcpy(rb->samples, bytes.data(), bytes.size());
    rb->hdr.dwBytesRecorded = static_cast<uint32_t>(bytes.size());
    return rb;
}

// Takes its length from dwBytesRecorded, so it returns what the buffer says was recorded, not its
// full capacity.
std::vector<int16_t> Values16(const RECBUFF* rb) {
    std::vector<int16_t> values(rb->hdr.dwBytesRecorded / 2);
    std::memcpy(values.data(), rb->samples, values.size() * 2);
    return values;
}

class BufferHandlingTest : public ::testing::Test {
protected:
    void SetUp() override {
        state_.sinks = {IgnoreBlock, IgnoreLine};
        SetStatusWindow(&display_);
    }

    // Runs before the members are destroyed, so state_ and display_ still exist while the gate is
    // reset. The window pointer is cleared because display_ dies with the fixture.
    void TearDown() override {
        SquelchReset(FreeBufferQueue());  // frees the buffer the gate still holds
        SetStatusWindow(nullptr);
    }

    // A buffer carries no format of its own here: its bytes are read by the session's capture
    // format, so this must be called before a buffer is measured or corrected.
    void UseFormat(uint32_t rate, uint16_t channels, uint16_t bits) {
        state_.session.recorder.captureFormat = MakePcmFormat(rate, channels, bits);
    }

    EngineState state_;
    OffsetDisplay display_;

private:
    // The gate reads settings for every buffer: they live in a folder of this test.
    TempFolder configFolder_{"tessaly-buffer"};
    // Declared after configFolder_ because it needs that path. Members are destroyed in reverse
    // order, so this one goes before the folder does.
    ScopedConfigHome configHome_{configFolder_.Path()};
};

// A byte maps to (byte - 128) * 256, so 200 gives 72 * 256 = 18432. The way back rounds down,
// which is why -1 gives 127 and not 128. It does not clamp: 40000 gives 156 + 128 = 284, which
// wraps to 28 in a byte, so callers must clamp first.
TEST(BufferSampleScale, ConvertsBetweenBytesAndTheSixteenBitScale) {
    const struct {
        uint8_t byte;
        int32_t value;
    } toScale[] = {{0, -32768}, {127, -256}, {128, 0}, {200, 18432}, {255, 32512}};
    for (const auto& c : toScale) EXPECT_EQ(Sample8To16(c.byte), c.value) << int{c.byte};

    const struct {
        int32_t value;
        uint8_t byte;
    } toByte[] = {{-32768, 0}, {-1, 127}, {0, 128}, {255, 128}, {256, 129}, {32767, 255}, {40000, 28}};
    for (const auto& c : toByte) EXPECT_EQ(Sample16To8(c.value), c.byte) << c.value;
}

TEST_F(BufferHandlingTest, CalModeAveragesTheLastTwentyMeasurementsCountingEmptySlots) {
    UseFormat(8000, 1, 16);
    state_.calibration.mode = kDcModeCal;
    const std::vector<int16_t> hundreds(512, 100);

    // One measurement of 100 and nineteen empty slots average to 100 / 20 = 5. The display shows
    // what remains after correction, 100 - 5 = 95.
    OnBufferFilled(&Buffer16(hundreds)->hdr, FreeBufferQueue());
    EXPECT_EQ(Calibration().leftRing[0], 100);
    EXPECT_EQ(Calibration().leftRing[1], 0);
    EXPECT_EQ(Calibration().ringIndex, 1);
    EXPECT_EQ(Calibration().leftOffset, 5);
    EXPECT_EQ(display_.items[IDC_OFFSET_LEFT], 95);
    EXPECT_EQ(display_.items[IDC_OFFSET_RIGHT], 0);
    EXPECT_EQ(Values16(Gate().held)[0], 95) << "corrected in place before the gate";

    // Starts at 1 because one measurement is already in the ring. After the last one the index
    // wraps to 0, and with every slot at 100 the offset reaches the full 100, leaving 0 to
    // display.
    for (int i = 1; i < kCalibrationRingSize; ++i) OnBufferFilled(&Buffer16(hundreds)->hdr, FreeBufferQueue());
    EXPECT_EQ(Calibration().leftOffset, 100);
    EXPECT_EQ(Calibration().ringIndex, 0);
    EXPECT_EQ(display_.items[IDC_OFFSET_LEFT], 0);
    EXPECT_EQ(display_.items[IDC_OFFSET_RIGHT], 0);
}

// Samples of both widths are listed as 16-bit values, so one table serves both; 8-bit cases are
// narrowed to bytes when the buffer is built.
struct CorrectionCase {
    const char* name;
    int32_t mode;
    uint16_t channels;
    uint16_t bits;
    int16_t leftOffset, rightOffset;
    std::vector<int16_t> in;  // 16-bit values, or bytes for 8-bit input
    std::vector<int16_t> out;
    int16_t leftOffsetAfter;
};

TEST_F(BufferHandlingTest, CorrectsByModeTruncatingClampingAndQuantising) {
    // The offset is subtracted and the result clamped: -32700 - 200 stops at -32768. Bytes are
    // corrected on the 16-bit scale: 128 is 0, less 100 is -100, which rounds down to byte 127. In
    // Cal a mean of -30 over twenty slots is -1.5, cut to -1, so -30 becomes -29.
    const CorrectionCase cases[] = {
        {"Lock clamps at the bottom, never wraps",
         kDcModeLock,
         1,
         16,
         200,
         0,
         {-32700, 0, 1000},
         {-32768, -200, 800},
         200},
        {"Lock clamps at the top, per channel", kDcModeLock, 2, 16, 200, -200, {100, 32700}, {-100, 32767}, 200},
        {"Off leaves samples and offsets alone", kDcModeOff, 1, 16, 200, 0, {-32700, 1000}, {-32700, 1000}, 200},
        {"Lock on bytes moves in steps of 256", kDcModeLock, 1, 8, 100, 0, {128, 0, 255}, {127, 0, 254}, 100},
        {"Cal truncates the offset toward zero", kDcModeCal, 1, 16, 0, 0, {-30, -30}, {-29, -29}, -1},
    };
    for (const CorrectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        UseFormat(8000, c.channels, c.bits);
        // Starts each case with an empty ring; measurements left from an earlier case would change
        // the Cal average.
        state_.calibration = CalibrationRecord{};
        state_.calibration.mode = c.mode;
        state_.calibration.leftOffset = c.leftOffset;
        state_.calibration.rightOffset = c.rightOffset;
        RECBUFF* rb;
        if (c.bits == 16) {
            rb = Buffer16(c.in);
        } else {
            rb = Buffer8(std::vector<uint8_t>(c.in.begin(), c.in.end()));
        }
        // The gate holds on to the buffer after this call, so rb can still be read below, before
        // the next case sends another one.
        OnBufferFilled(&rb->hdr, FreeBufferQueue());

        std::vector<int16_t> out;
        if (c.bits == 16) {
            out = Values16(rb);
        } else {
            out.assign(rb->samples, rb->samples + rb->hdr.dwBytesRecorded);
        }
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(Calibration().leftOffset, c.leftOffsetAfter);
    }
}

// Means are on the 16-bit scale, the meter range in bytes across both channels. For 16-bit input
// the range starts at zero, so the ramp from 1000 to 2000 has minimum 128, not 131, and maximum
// 135. For 8-bit input it starts from the samples themselves: 140 and 150 give just that. Mono
// leaves the right mean at 0.
TEST_F(BufferHandlingTest, MeansAndMeterRangeOnTheSixteenBitScale) {
    struct MeterCase {
        const char* name;
        uint16_t channels, bits;
        std::vector<int16_t> in;
        DcMeans means;
        uint8_t minimum, maximum;
    };
    std::vector<int16_t> ramp;
    for (int v = 1000; v <= 2000; v += 10) ramp.push_back(static_cast<int16_t>(v));
    const MeterCase cases[] = {
        {"8-bit stereo 200 / 60", 2, 8, {200, 60, 200, 60, 200, 60}, {18432, -17408}, 60, 200},
        {"8-bit mono above the zero line", 1, 8, {140, 150}, {4352, 0}, 140, 150},
        {"16-bit mono 1000..2000", 1, 16, ramp, {1500, 0}, 128, 135},
        {"16-bit mono mean truncates toward zero", 1, 16, {-3, -2}, {-2, 0}, 127, 128},
        {"16-bit stereo, full scale", 2, 16, {-32768, 32767, -32768, 32767}, {-32768, 32767}, 0, 255},
    };
    for (const MeterCase& c : cases) {
        SCOPED_TRACE(c.name);
        UseFormat(8000, c.channels, c.bits);
        RECBUFF* rb = c.bits == 16 ? Buffer16(c.in) : Buffer8(std::vector<uint8_t>(c.in.begin(), c.in.end()));
        const DcMeans means = MeasureDcOffset(rb);
        EXPECT_EQ(means.left, c.means.left);
        EXPECT_EQ(means.right, c.means.right);
        UpdateMeter(rb);
        EXPECT_EQ(Meter().minimum, c.minimum);
        EXPECT_EQ(Meter().maximum, c.maximum);
        FreeRecbuff(rb);
    }
}

// Whole buffers go through the chunked loops; the rule taken literally, a
// double sum and a running range sample by sample, must agree to the bit.
TEST_F(BufferHandlingTest, MeansAndMeterOfWholeBuffersFollowTheSampleBySampleRule) {
    // The fixed seed gives the same samples on every run, so a mismatch can be repeated.
    std::mt19937 random(99);
    const struct { uint16_t channels, bits; } layouts[] = {{1, 8}, {2, 8}, {1, 16}, {2, 16}};
    for (const auto& layout : layouts) {
        UseFormat(48000, layout.channels, layout.bits);
        // Bytes per frame. Lengths are cut by multiples of this, so a buffer never ends inside a
        // frame.
        const auto align = static_cast<uint32_t>(layout.channels * layout.bits / 8);
        // Full, with a tail after the last whole chunk, and one-sided levels.
        for (const uint32_t bytes : {kRecBufferBytes, kRecBufferBytes - 37 * align, 200 * align}) {
            // With a bias of 20000 the samples run from 0 to 32767 after clamping, and with -20000
            // from -32768 to 0, so one end of the range stays at the zero line.
            for (const int bias : {0, 20000, -20000}) {
                SCOPED_TRACE(testing::Message() << layout.channels << " ch " << layout.bits << " bit, " << bytes
                                                << " bytes, bias " << bias);
                RECBUFF* rb = AllocRecbuff();
                rb->hdr.dwBytesRecorded = bytes;
                for (uint32_t i = 0; i < bytes; i += layout.bits / 8) {
                    const int32_t v =
                        std::clamp<int32_t>(bias + static_cast<int32_t>(random() % 40001) - 20000, -32768, 32767);
                    if (layout.bits == 16) {
                        const int16_t s = static_cast<int16_t>(v);
                        std::memcpy(rb->samples + i, &s, 2);
                    } else {
                        rb->samples[i] = Sample16To8(v);
                    }
                }
                double sum[2] = {0, 0};
                // The 16-bit range includes zero from the start, while the 8-bit one starts
                // inverted so that the first sample sets both ends.
                int32_t low = layout.bits == 16 ? 0 : 255, high = 0;
                const uint32_t frames = bytes / align;
                for (uint32_t f = 0; f < frames; ++f) {
                    for (uint32_t c = 0; c < layout.channels; ++c) {
                        const uint8_t* p = rb->samples + f * align + c * (layout.bits / 8);
                        int16_t s16 = 0;
                        if (layout.bits == 16) std::memcpy(&s16, p, 2);
                        const int32_t level = layout.bits == 16 ? s16 : Sample8To16(*p);
                        const int32_t raw = layout.bits == 16 ? s16 : *p;
                        sum[c] += level;
                        low = std::min(low, raw);
                        high = std::max(high, raw);
                    }
                }
                // Multiplies by the reciprocal on purpose, since dividing can differ after
                // truncation: 49 * (1.0 / 49) is just below 1 and becomes 0, where 49 / 49 gives
                // 1.
                const auto mean = [&](double total) {
                    return static_cast<int16_t>(static_cast<int32_t>(total * (1.0 / frames)));
                };
                const DcMeans means = MeasureDcOffset(rb);
                EXPECT_EQ(means.left, mean(sum[0]));
                EXPECT_EQ(means.right, layout.channels == 2 ? mean(sum[1]) : 0);
                UpdateMeter(rb);
                EXPECT_EQ(Meter().minimum, layout.bits == 16 ? Sample16To8(low) : low);
                EXPECT_EQ(Meter().maximum, layout.bits == 16 ? Sample16To8(high) : high);
                FreeRecbuff(rb);
            }
        }
    }
}

TEST_F(BufferHandlingTest, EmptyBufferWhileIdleIsFreedWithoutReachingTheGate) {
    // Counted before the allocation, so an equal count afterwards shows that the buffer was freed.
    // rb must not be touched after the call.
    const int32_t allocated = RBAllocCount();
    RECBUFF* rb = AllocRecbuff();
    OnBufferFilled(&rb->hdr, FreeBufferQueue());
    EXPECT_EQ(RBAllocCount(), allocated);
    EXPECT_EQ(Gate().held, nullptr);
    EXPECT_EQ(Gate().processedFrames, 0u);
    EXPECT_TRUE(display_.items.empty());
}

TEST_F(BufferHandlingTest, RecycledBufferIsQueuedWhileARecordingIsOpenAndFreedOtherwise) {
    QUEUE queue;
    const int32_t allocated = RBAllocCount();
    for (const int32_t state : {kRecorderReady, kRecorderRecording}) {
        state_.session.recorder.state = state;
        RECBUFF* rb = AllocRecbuff();
        RecycleRecbuff(rb, queue);
        ASSERT_EQ(queue.GetCount(), 1);
        EXPECT_EQ(RecbuffFromItem(queue.Deq()), rb);
        // Taking a buffer off the queue leaves it with the test, so it is freed here to bring the
        // count back for the final check.
        FreeRecbuff(rb);
    }
    state_.session.recorder.state = kRecorderIdle;
    RecycleRecbuff(AllocRecbuff(), queue);
    EXPECT_EQ(queue.GetCount(), 0);
    EXPECT_EQ(RBAllocCount(), allocated);
}

}  // namespace
