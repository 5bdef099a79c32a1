// SPDX-License-Identifier: GPL-3.0-or-later
// The private-profile service: INI files of sections and keys. A bare file
// name resolves to $XDG_CONFIG_HOME/tessaly/NAME ($HOME/.config/tessaly/NAME).
// Section and key names match without regard to case; a spelling already in
// the file stands. Writes replace the file atomically (the target of a
// symbolic link, which stays a link). Only a regular file of at most 1 MiB is
// read; anything else at the path reads as missing and is never written over.
#pragma once

#include <cstddef>
#include <string>

#include "platform/error.h"

// The key's integer value, or defaultValue when the file, section or key is
// missing or the value does not start with a number.
int GetPrivateProfileInt(const char* section, const char* key, int defaultValue, const char* file);
// The same for a caller that asks many times a second: no system call while
// nothing has changed. A change written through this layer is seen at once;
// one made by another program once the change watch's thread has run (far
// less than a millisecond on a machine that is not overloaded), not
// necessarily by the very next read.
int GetPrivateProfileIntWatched(const char* section, const char* key, int defaultValue, const char* file);

// The key's text, or defaultValue when the file, section or key is missing.
std::string GetPrivateProfileString(const char* section, const char* key, const char* defaultValue, const char* file);

// Stores text as the key's value, creating file, section or key as needed.
// Returns false when the file could not be written (the old file then stands).
bool WritePrivateProfileString(const char* section, const char* key, const char* text, const char* file);

// A record as two upper-case hex digits per byte plus a checksum byte (the
// low byte of the sum of all bytes). The read fills the record only when the
// stored text has exactly that length and the checksum matches; otherwise the
// record is left untouched and the result is false.
bool GetPrivateProfileStruct(const char* section, const char* key, void* record, size_t size, const char* file);
bool WritePrivateProfileStruct(const char* section, const char* key, const void* record, size_t size, const char* file);

// Why what is at the file's path was not read (a FIFO, say); success when
// it was read or is simply missing.
Error ProfileRefusal(const char* file);

// The full path that a file name given to the calls above resolves to.
std::string ResolveProfilePath(const char* file);

// Whether a write waits for the new file to reach the disk before it takes
// the old one's place (the default). For tests whose settings file is
// scratch: unsynced, a replacement is still whole to every reader, only not
// across a crash of the machine.
void SetProfileWritesSynced(bool synced);
