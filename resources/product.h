// SPDX-License-Identifier: GPL-3.0-or-later
// Who makes the program and where to reach them: shown in the About box and
// carried in the program's version information.
#pragma once

inline constexpr const char* kProductName = "Tessaly";
inline constexpr const char* kProductWebPage = "https://tessaly.org";
inline constexpr const char* kProductSupportAddress = "support@tessaly.org";
inline constexpr const char* kProductCopyright = "Copyright (C) 2026 The Tessaly developers";
