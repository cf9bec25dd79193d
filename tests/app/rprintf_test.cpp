// The diagnostic formatter, through a sink that records every character.
#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "board/rprintf.h"

namespace {

// Checks the exact characters rprintf and myputchar produce, without the simulator. A capture
// function installed as the output device appends each character to one shared string, which is
// cleared before each use. Each table row carries a small function that formats its own arguments
// and returns the collected text.
std::string sink;

int capture(int c)
{
    sink.push_back(static_cast<char>(c));
    return c;
}

struct Case {
    const char* name;
    // A function instead of stored arguments, since the rows differ in the number and types of
    // what they pass. A lambda converts to this pointer only while it captures nothing.
    std::string (*run)();
    const char* expected;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// Returns a copy of the sink, so the result stays valid when the next call clears it.
template <typename... A>
std::string fmt(const char* f, A... a)
{
    sink.clear();
    rprintf_devopen(capture);
    rprintf(f, a...);
    return sink;
}

// The width counts digits and not the minus sign: %05d of -42 gives the sign and then 00042. It
// never cuts, so the ten digits of 4294967295 pass through %09u whole. A width needs a leading 0
// or blank as fill; without it, %5d prints "5d". An unknown letter prints itself and takes no
// argument, so in "%f%d" the 12 goes to %d.
const Case cases[] = {
    {"width_is_a_minimum_small", [] { return fmt("%02x", 5); }, "05"},
    {"width_is_a_minimum_large", [] { return fmt("%02x", 0x1AB); }, "1AB"},
    {"long_hex_zero_fill", [] { return fmt("%08lx", 0x1A2Bu); }, "00001A2B"},
    {"minus_before_zero_fill", [] { return fmt("%05d", -42); }, "-00042"},
    {"minus_before_blank_fill", [] { return fmt("% 4d", -7); }, "-   7"},
    {"most_negative", [] { return fmt("%d", static_cast<int>(0x80000000u)); }, "-2147483648"},
    {"largest_unsigned", [] { return fmt("%u", 0xFFFFFFFFu); }, "4294967295"},
    {"largest_unsigned_with_fill", [] { return fmt("%09u", 0xFFFFFFFFu); }, "4294967295"},
    {"zero_decimal", [] { return fmt("%d", 0); }, "0"},
    {"zero_hex", [] { return fmt("%x", 0u); }, "0"},
    {"upper_case_hex_for_both", [] { return fmt("%x %X", 0xabcu, 0xdefu); }, "ABC DEF"},
    {"width_without_fill_prints_itself", [] { return fmt("%5d", 3); }, "5d"},
    {"percent_percent", [] { return fmt("%%"); }, "%"},
    {"minus_flag_prints_itself", [] { return fmt("%-5d"); }, "-5d"},
    {"float_prints_itself", [] { return fmt("%f"); }, "f"},
    {"unknown_takes_no_argument", [] { return fmt("%f%d", 12); }, "f12"},
    {"long_same_as_int", [] { return fmt("%ld %d %li", -5, -5, 77); }, "-5 -5 77"},
    {"char", [] { return fmt("%c%C", 65, 66); }, "AB"},
    {"empty_string", [] { return fmt("<%s>", ""); }, "<>"},
    {"string", [] { return fmt("%s=%S", "a", "bc"); }, "a=bc"},
    {"lf_expanded", [] { return fmt("a\nb"); }, "a\r\nb"},
    {"lf_in_string_expanded", [] { return fmt("%s", "x\ny"); }, "x\r\ny"},
    {"lf_cr_gives_cr_lf_cr", [] { return fmt("Partition = 0\n\r"); }, "Partition = 0\r\n\r"},
    {"unsigned_decimal_letters", [] { return fmt("%U %D %I", 10u, 11, 12); }, "10 11 12"},
    {"text_around", [] { return fmt("size %d bytes, id %04x.", 512, 0xBEu); }, "size 512 bytes, id 00BE."},
};

class RprintfTest : public ::testing::TestWithParam<Case> {};

TEST_P(RprintfTest, PrintsExactly)
{
    EXPECT_EQ(GetParam().run(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, RprintfTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(Myputchar, ExpandsOnlyLineFeed)
{
    sink.clear();
    rprintf_devopen(capture);
    for (int c : {'\n', '\r', 'z', '\0'})
        myputchar(static_cast<uint8_t>(c));
    // The length is given because the text ends in a null character, which would otherwise end the
    // string early: CR, LF, CR, z and null make 5.
    EXPECT_EQ(sink, std::string("\r\n\rz\0", 5));
}

}  // namespace
