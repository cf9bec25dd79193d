// The console formatter and routing, seen from the user side of the radio
// module and from the receiver.
#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "board/board.h"
#include "board/console.h"
#include "sim_helpers.h"

namespace {

// Checks how characters sent with qprintf reach the user through the radio module or the GPS
// receiver, with the global port choosing the way. Each simulator test resets the simulated world,
// runs the firmware calls inside run_returning and afterwards compares what the models collected.
// The lambdas capture nothing, so data passes in and out through static variables. Set-up comes
// first in each run: Initialize, then the serial ports, then power to the modules, and only then
// output.
struct QCase {
    const char* name;
    const char* fmt;
    int value;
    std::string expected;
};

// gtest finds this overload by argument-dependent lookup and shows the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const QCase& c, std::ostream* os)
{
    *os << c.name;
}

// %b prints 32 bits in groups of four with a blank after each group, hence the blank at the end.
// %u sends the value as one raw byte: 321 = 256 + 65, so 'A' arrives.
const QCase qcases[] = {
    {"one_digit", "1) Change mode, currently %d\r\n", 2, "1) Change mode, currently 2\r\n"},
    {"zero", "%d", 0, "0"},
    {"negative", "%d", -15, "-15"},
    {"seven_digits", "%d", 1000000, "1000000"},
    {"most_negative", "%d", static_cast<int>(0x80000000u), "-2147483648"},
    {"binary_groups", "%b", 5, "0000 0000 0000 0000 0000 0000 0000 0101 "},
    {"raw_byte", "%u", 321, "A"},
    {"float_placeholder", "x%fy", 3, "x!y"},
    {"escape", "%\\%d", 9, "%d"},
    {"percent_pair_sends_nothing", "a%%b", 1, "ab"},
    {"percent_at_end", "ab%", 1, "ab"},
    {"escape_at_end", "ab%\\", 1, "ab"},
    {"line_feed_untranslated", "a\nb", 0, "a\nb"},
    {"failure_message", "\r\n\r\nFailed to read %d\r\n\r\n", -1, "\r\n\r\nFailed to read -1\r\n\r\n"},
};

class QprintfTest : public ::testing::TestWithParam<QCase> {};

TEST_P(QprintfTest, ReachesTheUserExactly)
{
    sim::reset_world();
    static QCase c;
    // Assigned apart from the declaration, because an initialiser on a static runs only once and
    // later cases in the same process would keep the first one.
    c = GetParam();
    apptest::run_returning(
        [] {
            Initialize();
            setup_uart1(115200, 0);
            BT_on();
            port = 1;
            qprintf(c.fmt, c.value);
            busy_wait(500000);  // let the last byte leave the transmitter
        },
        5);
    EXPECT_EQ(sim::world().radio.to_user(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, QprintfTest, ::testing::ValuesIn(qcases),
                         [](const ::testing::TestParamInfo<QCase>& i) { return std::string(i.param.name); });

TEST(PutChar, PortZeroGoesToTheReceiverAndOtherPortsDrop)
{
    sim::reset_world();
    apptest::run_returning(
        [] {
            Initialize();
            setup_uart0(4800, 0);
            setup_uart1(115200, 0);
            GPS_on();
            BT_on();
            busy_wait(6000000);  // the receiver starts up
            // Port 2 is neither the receiver (0) nor the radio (1), so this text must turn up in
            // neither of the two comparisons below.
            port = 2;
            qprintf("dropped %d\r\n", 1);
            port = 0;
            qprintf("$PSRF151,01*0F\r\n", 0);
            busy_wait(3000000);
            port = 1;
        },
        10);
    EXPECT_EQ(sim::world().radio.to_user(), "");
    EXPECT_EQ(sim::world().gps.received(), "$PSRF151,01*0F\r\n");
}

TEST(PutChar, WaitsWhileTheModuleHoldsFlowControl)
{
    sim::reset_world();
    sim::world().radio.set_flow_blocked(0, sim::seconds(2));
    static sim::Time done = 0;
    apptest::run_returning(
        [] {
            Initialize();
            setup_uart1(115200, 0);
            BT_on();
            port = 1;
            qprintf("x", 0);
            // Taken straight after qprintf returns and before the wait, so it shows that the call
            // itself was held until the module accepted the byte.
            done = sim::now();
            busy_wait(500000);
        },
        5);
    EXPECT_GE(done, sim::seconds(2));
    EXPECT_EQ(sim::world().radio.to_user(), "x");
}

struct HexCase {
    short in;
    char out;
};

TEST(Bin2Hex, LowNibbleAsUpperCaseDigit)
{
    // Only the low four bits count: 0x1A gives 'A', and -1 has all bits set and gives 'F'.
    const HexCase cases[] = {{0, '0'}, {9, '9'}, {10, 'A'}, {15, 'F'}, {0x1A, 'A'}, {-1, 'F'}};
    for (const HexCase& c : cases)
        EXPECT_EQ(bin2Hex(c.in), c.out) << c.in;
}

}  // namespace
