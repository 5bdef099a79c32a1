// SPDX-License-Identifier: GPL-3.0-or-later
// The recording file writer: appends the gate's staged blocks to the data
// chunk of the open recording and finishes the file at close.
#pragma once

#include <cstdint>

// Appends the block (capture-format bytes) to the data chunk, converted when
// a conversion stream is open. A count of 0 writes nothing.
void WriteToRecordFile(const uint8_t* block, uint32_t count);

// Finishes the chunk sizes, closes the recording file and the transmission log.
void CloseRecording();
