// SPDX-License-Identifier: GPL-3.0-or-later
// The About box: template 169, the ids of its controls and our own texts.
#pragma once

#include "resources/product.h"
#include "resources/template_types.h"

inline constexpr int IDD_ABOUT = 169;
inline constexpr int IDC_ABOUT_ICON = 179;  // the program's icon
inline constexpr int IDC_ABOUT_VERSION = 1107;
inline constexpr int IDC_ABOUT_WEB_PAGE = 1040;

inline constexpr const char* kAboutSupportHeading = "Questions and bug reports:";
inline constexpr const char* kAboutSupportAddress = kProductSupportAddress;
inline constexpr const char* kAboutCopyright = kProductCopyright;

// The version line and web page button carry ids because their final text is not fixed here: one
// holds a fallback wording, the other is empty. The four texts below them share kNoControlId and
// cannot be told apart by id.
inline constexpr ControlTemplate kAboutControls[] = {
    {IDC_ABOUT_ICON, ControlKind::Icon, "", 7, 5, 20, 20, kStyleNone},
    {IDC_ABOUT_VERSION, ControlKind::Static, "Version number is missing", 100, 5, 93, 8,
     kStyleAlignLeft | kStyleNoWrap},
    {IDC_ABOUT_WEB_PAGE, ControlKind::PushButton, "", 7, 85, 186, 25, kStyleTabStop},
    {kNoControlId, ControlKind::Static, kAboutSupportHeading, 7, 113, 186, 8, kStyleAlignCenter},
    {kNoControlId, ControlKind::Static, kAboutSupportAddress, 7, 121, 186, 8, kStyleAlignCenter},
    {kNoControlId, ControlKind::Static, kAboutCopyright, 7, 143, 186, 8, kStyleAlignCenter},
    {kNoControlId, ControlKind::Static, "Click anywhere on this screen to exit", 7, 153, 186, 8, kStyleAlignCenter},
};

inline constexpr DialogTemplate kAboutTemplate{IDD_ABOUT, "", 200, 166, "System", 10, 0, kAboutControls};
