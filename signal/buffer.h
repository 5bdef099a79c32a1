// SPDX-License-Identifier: GPL-3.0-or-later
// The work on a filled capture buffer before the squelch gate: the DC offset
// measured and corrected, the meter range taken (capture/filled_buffer.h
// puts it in order). Also the sample conversions onto the 16-bit scale that
// the gate shares.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mmtypes.h"
#include "signal/dc_mode.h"
#include "signal/record_buffer.h"

inline constexpr int kCalibrationRingSize = 20;  // measurements averaged in mode Cal
inline constexpr double kCalibrationRingWeight = 0.05;  // 1 / kCalibrationRingSize, as the rule states it

#pragma pack(push, 1)
// Persisted whole as the settings value `Calibration`: the layout is a file format.
struct CalibrationRecord {
    int32_t mode = kDcModeOff;
    int16_t leftOffset = 0;  // subtracted from left (or mono) samples, 16-bit scale
    int16_t rightOffset = 0;  // subtracted from right samples, 16-bit scale
    int16_t leftRing[kCalibrationRingSize] = {};  // last left means measured in mode Cal
    int16_t rightRing[kCalibrationRingSize] = {};  // last right means (0 for mono)
    int32_t ringIndex = 0;  // slot the next measurement overwrites, 0 to 19
};
#pragma pack(pop)
static_assert(sizeof(CalibrationRecord) == 92);
static_assert(offsetof(CalibrationRecord, mode) == 0);
static_assert(offsetof(CalibrationRecord, leftOffset) == 4);
static_assert(offsetof(CalibrationRecord, rightOffset) == 6);
static_assert(offsetof(CalibrationRecord, leftRing) == 8);
static_assert(offsetof(CalibrationRecord, rightRing) == 48);
static_assert(offsetof(CalibrationRecord, ringIndex) == 88);

// The process-wide calibration record; cleared with mode Off at start.
CalibrationRecord& Calibration();

// 8-bit equivalents (128 = zero line) of the smallest and largest sample of
// the last processed buffer; read by the level display.
struct MeterRange {
    uint8_t minimum = 128;
    uint8_t maximum = 128;
};
MeterRange& Meter();

// Channel means of a buffer on the 16-bit scale; right is 0 for mono.
struct DcMeans {
    int16_t left = 0;
    int16_t right = 0;
};

// Mode Cal: the newest means go into the ring and the offsets follow its average.
void Calibrate(CalibrationRecord& cal, const DcMeans& means);

DcMeans MeasureDcOffset(const RECBUFF* rb);
void CorrectDcOffset(RECBUFF* rb);  // subtracts the calibration offsets in place
void UpdateMeter(const RECBUFF* rb);

// Both read the capture format of the open recording.
bool IsStereo();
bool IsByteSample();

inline int32_t Sample8To16(uint8_t b) { return (static_cast<int32_t>(b) - 128) * 256; }
inline uint8_t Sample16To8(int32_t v) { return static_cast<uint8_t>((v >> 8) + 128); }
