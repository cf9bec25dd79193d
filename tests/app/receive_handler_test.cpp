// The receive handler of continuous logging, driven byte by byte from the
// simulated receiver with the flags never cleared (a card that has fallen
// behind): the waiting halves must survive and the dropped bytes be counted.
#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "app/continuous.h"
#include "board/board.h"
#include "sim_helpers.h"

namespace {

struct Case {
    const char* name;
    int bytes;       // bytes sent by the receiver
    int zero_every;  // every n-th byte is 0x00 (0: none)
    int16_t rx_in;
    uint8_t flag1, flag2;
    uint32_t dropped;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

const Case cases[] = {
    {"first_half_full", 500, 0, 500, 1, 0, 0},
    {"next_byte_to_second_half", 501, 0, 501, 1, 0, 0},
    {"both_halves_full_wraps", 1000, 0, 0, 1, 1, 0},
    {"overrun_drops_new_bytes", 1037, 0, 0, 1, 1, 37},
    {"zero_bytes_neither_stored_nor_counted", 550, 10, 495, 0, 0, 0},
    {"zero_bytes_not_counted_as_dropped", 1210, 11, 0, 1, 1, 100},
};

std::string stream_for(const Case& c)
{
    std::string s;
    for (int i = 1; i <= c.bytes; ++i)
        s.push_back(c.zero_every != 0 && i % c.zero_every == 0 ? '\0' : static_cast<char>('A' + i % 26));
    return s;
}

Case current;
struct Seen {
    int16_t rx_in;
    uint8_t flag1, flag2;
    uint32_t dropped;
    std::string half1, half2;
} seen;

class ReceiveHandlerTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReceiveHandlerTest, StoresCountsAndFlags)
{
    current = GetParam();
    sim::reset_world();
    const std::string stream = stream_for(current);
    sim::world().gps.set_stream(stream, false);
    apptest::run_returning(
        [] {
            Initialize();
            setup_uart0(4800, 0);
            RX_in = 0;
            log_array1 = 0;
            log_array2 = 0;
            overrun_bytes = 0;
            GPS_on();
            for (int i = 0; i < current.bytes; ++i) {
                while (uart0_rx_ready() == 0) {
                }
                UART0ISR();
            }
            seen = Seen{RX_in,
                        log_array1,
                        log_array2,
                        overrun_bytes,
                        std::string(reinterpret_cast<const char*>(RX_array1), rx_half_size),
                        std::string(reinterpret_cast<const char*>(RX_array2), rx_half_size)};
        },
        10);
    EXPECT_EQ(seen.rx_in, current.rx_in);
    EXPECT_EQ(seen.flag1, current.flag1);
    EXPECT_EQ(seen.flag2, current.flag2);
    EXPECT_EQ(seen.dropped, current.dropped);

    // The halves hold the non-zero bytes in order; nothing overwrote them.
    std::string kept;
    for (char c : stream)
        if (c != 0)
            kept.push_back(c);
    const size_t n1 = std::min<size_t>(kept.size(), rx_half_size);
    EXPECT_EQ(seen.half1.substr(0, n1), kept.substr(0, n1));
    if (kept.size() > rx_half_size) {
        const size_t n2 = std::min<size_t>(kept.size() - rx_half_size, rx_half_size);
        EXPECT_EQ(seen.half2.substr(0, n2), kept.substr(rx_half_size, n2));
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ReceiveHandlerTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
