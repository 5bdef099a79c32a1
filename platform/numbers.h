// SPDX-License-Identifier: GPL-3.0-or-later
// The one way a number is read from the command line: plain decimals as a
// person writes them ("5", "-42", "2.5", ".5"). strtod alone would also take
// "0x10" as sixteen, "1e1" as ten, "inf", "nan" and leading blanks, and read
// "2,5" or "2.5" by the locale of the moment; what one option refused
// another took. Locale-free, so the window's locale does not change it.
#pragma once

#include <string>
#include <string_view>

// A decimal at the start of `text`: an optional sign, digits with at most
// one point among or before them (at least one digit). *rest is what
// follows it (a unit, a suffix), for the caller to judge. False when there
// is no such number at the start.
bool ParseDecimalPrefix(std::string_view text, double* value, std::string_view* rest);

// The whole of `text` a decimal, nothing after it.
bool ParseDecimal(std::string_view text, double* value);

// The whole of `text` a whole number with an optional sign, no point;
// false beyond the range of long long.
bool ParseWholeNumber(std::string_view text, long long* value);
