// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/numbers.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace {

// Turns text into numbers with std::from_chars and fails unless it consumes the whole span it is
// given. The decimal readers measure the span by hand first, so from_chars meets no exponent,
// "inf" or "nan"; whole numbers go to it directly. Outputs are written only on success.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the decimal at the start of `text` (sign, digits, one
// point), or 0 when there is none.
size_t DecimalLength(std::string_view text) {
    size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    size_t digits = 0;
    bool point = false;
    for (; at < text.size(); ++at) {
        if (IsDigit(text[at])) {
            ++digits;
        } else if (text[at] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    // A sign or point without digits, as in "-.", gives 0; "2.5.1" stops at the second point and
    // gives 3.
    return digits == 0 ? 0 : at;
}

}  // namespace

bool ParseDecimalPrefix(std::string_view text, double* value, std::string_view* rest) {
    const size_t length = DecimalLength(text);
    if (length == 0) return false;
    // from_chars takes no leading '+'.
    const size_t from = text[0] == '+' ? 1 : 0;
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data() + from, text.data() + length, v, std::chars_format::fixed);
    // A number too large for a double sets ec, so it fails here.
    if (ec != std::errc() || end != text.data() + length || !std::isfinite(v)) return false;
    *value = v;
    *rest = text.substr(length);
    return true;
}

bool ParseDecimal(std::string_view text, double* value) {
    std::string_view rest;
    double v = 0;
    if (!ParseDecimalPrefix(text, &v, &rest) || !rest.empty()) return false;
    *value = v;
    return true;
}

bool ParseWholeNumber(std::string_view text, long long* value) {
    const size_t from = !text.empty() && text[0] == '+' ? 1 : 0;
    // Stops empty text, a lone "+", and "+-5", whose minus from_chars would accept once the plus
    // is skipped.
    if (from == text.size() || (text[from] == '-' && from == 1)) return false;
    long long v = 0;
    const auto [end, ec] = std::from_chars(text.data() + from, text.data() + text.size(), v, 10);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    *value = v;
    return true;
}
