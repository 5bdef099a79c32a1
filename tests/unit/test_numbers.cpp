// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/numbers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Pins down which texts the number parsers take and which they refuse. ParseDecimal and
// ParseWholeNumber must use up the whole text, so spaces, units and exponents fail, while
// ParseDecimalPrefix hands back what follows the number. Tables pair each text with its result,
// and the value is compared only where parsing should succeed.
TEST(Numbers, DecimalsAreReadAsWrittenAndNothingElse) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    const Case cases[] = {
        {"5", true, 5},     {"+5", true, 5},   {"-42", true, -42}, {"2.5", true, 2.5},  {".5", true, 0.5},
        {"5.", true, 5},    {"007", true, 7},  {"", false, 0},     {".", false, 0},     {"-", false, 0},
        {"0x10", false, 0}, {"1e1", false, 0}, {"1E1", false, 0},  {"inf", false, 0},   {"nan", false, 0},
        {" 5", false, 0},   {"5 ", false, 0},  {"2,5", false, 0},  {"1.2.3", false, 0}, {"+-5", false, 0},
        {"--5", false, 0},  {"5s", false, 0},
    };
    for (const Case& c : cases) {
        double v = -1;
        EXPECT_EQ(ParseDecimal(c.text, &v), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(v, c.value) << "'" << c.text << "'";
        }
    }
}

// The caller judges the rest, so a successful parse does not mean that the unit is valid.
TEST(Numbers, ADecimalPrefixLeavesItsUnitToTheCaller) {
    double v = 0;
    std::string_view rest;
    ASSERT_TRUE(ParseDecimalPrefix("-42.5dB", &v, &rest));
    EXPECT_EQ(v, -42.5);
    EXPECT_EQ(rest, "dB");
    ASSERT_TRUE(ParseDecimalPrefix("10%", &v, &rest));
    EXPECT_EQ(rest, "%");
    // Passes either if the text is refused or if reading stops after the 0, leaving "x10M"; what
    // it rules out is taking 0x10 as a hexadecimal number.
    EXPECT_FALSE(ParseDecimalPrefix("0x10M", &v, &rest) && rest == "M");
    EXPECT_FALSE(ParseDecimalPrefix("e5", &v, &rest));
}

TEST(Numbers, WholeNumbersHaveNoPointAndStayInRange) {
    struct Case {
        const char* text;
        bool ok;
        long long value;
    };
    // The last text has twenty digits, beyond the largest 64-bit long long of about 9.2e18, and
    // must be refused rather than wrapped or clamped.
    const Case cases[] = {
        {"30", true, 30},  {"+30", true, 30},  {"-1", true, -1},  {"0", true, 0},
        {"3.0", false, 0}, {"0x1E", false, 0}, {" 30", false, 0}, {"30 ", false, 0},
        {"", false, 0},    {"+", false, 0},    {"+-1", false, 0}, {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        long long v = -7;
        EXPECT_EQ(ParseWholeNumber(c.text, &v), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(v, c.value) << "'" << c.text << "'";
        }
    }
}

}  // namespace
