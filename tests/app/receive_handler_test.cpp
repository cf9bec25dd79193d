// The receive handler of continuous logging, driven byte by byte from the
// simulated receiver while the loop writes nothing out (a card that has
// fallen behind): the waiting bytes must survive in the ring and the
// dropped ones be counted.
#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "app/continuous.h"
#include "app/shared_ram.h"
#include "board/board.h"
#include "sim_helpers.h"

namespace {

struct Case {
    const char* name;
    int bytes;        // bytes sent by the receiver
    int zero_every;   // every n-th byte is 0x00 (0: none)
    uint32_t out_at;  // where the loop's position stands (the ring's room starts there)
    uint32_t rx_in;
    uint32_t dropped;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

const Case cases[] = {
    {"one_piece", 500, 0, 0, 500, 0},
    {"ring_full", 3584, 0, 0, 3584, 0},
    {"overrun_drops_new_bytes", 3621, 0, 0, 3584, 37},
    {"zero_bytes_neither_stored_nor_counted", 550, 10, 0, 495, 0},
    {"zero_bytes_not_counted_as_dropped", 4000, 11, 0, 3584, 53},
    {"wraps_round_the_ring_end", 1500, 0, 3000, 4500, 0},
    // Positions are the log's offsets: a day's log, not a multiple of the ring.
    {"positions_far_into_a_log", 1000, 0, 41449870, 41450870, 0},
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
    uint32_t rx_in;
    uint32_t dropped;
    std::string ring;
} seen;

class ReceiveHandlerTest : public ::testing::TestWithParam<Case> {};

// The loop never moves RX_out here (a card that has fallen behind): the
// waiting bytes must survive in the ring and the dropped ones be counted.
TEST_P(ReceiveHandlerTest, StoresAndCountsWhileTheRingHasRoom)
{
    current = GetParam();
    sim::reset_world();
    const std::string stream = stream_for(current);
    sim::world().gps.set_stream(stream, false);
    apptest::run_returning(
        [] {
            Initialize();
            setup_uart0(4800, 0);
            RX_in = current.out_at;
            RX_out = current.out_at;
            RX_at = static_cast<uint16_t>(current.out_at % rx_ring_size);
            overrun_bytes = 0;
            GPS_on();
            for (int i = 0; i < current.bytes; ++i) {
                while (uart0_rx_ready() == 0) {
                }
                UART0ISR();
            }
            seen = Seen{RX_in, overrun_bytes, std::string(reinterpret_cast<const char*>(RX_ring), rx_ring_size)};
        },
        10);
    EXPECT_EQ(seen.rx_in, current.rx_in);
    EXPECT_EQ(seen.dropped, current.dropped);

    // From RX_out on, the ring holds the non-zero bytes in order; nothing
    // overwrote them.
    std::string kept;
    for (char c : stream)
        if (c != 0)
            kept.push_back(c);
    const size_t stored = current.rx_in - current.out_at;
    ASSERT_LE(stored, kept.size());
    std::string in_ring;
    for (size_t i = 0; i < stored; ++i)
        in_ring.push_back(seen.ring[(current.out_at + i) % rx_ring_size]);
    EXPECT_EQ(in_ring, kept.substr(0, stored));
}

INSTANTIATE_TEST_SUITE_P(Streams, ReceiveHandlerTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
