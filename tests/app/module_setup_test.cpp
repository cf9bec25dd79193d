// Start-up set-up of the receiver and the radio module, against the models.
#include <gtest/gtest.h>

#include <string>

#include "app/module_setup.h"
#include "board/board.h"
#include "board/console.h"
#include "sim_helpers.h"

namespace {

TEST(TestCode, SwitchesWaasOnAndNamesTheModule)
{
    sim::reset_world();
    sim::world().gps.set_stream("$GPRMC,,V,,,,,,,,,,N*53\r\n", true);
    static uint8_t port_after;
    apptest::run_returning(
        [] {
            Initialize();
            port = 1;
            setup_uart1(115200, 0);  // as start-up leaves the radio port
            test_code();
            port_after = port;
            busy_wait(500000);  // the last command leaves the transmitter
        },
        60);
    sim::World& w = sim::world();
    using S = sim::Timeline::Signal;
    EXPECT_FALSE(!w.timeline.level(S::stat0) || !w.timeline.level(S::stat1) || !w.timeline.level(S::stat2))
        << "no stage left its LED lit";
    EXPECT_EQ(w.gps.received(), "$PSRF151,01*0F\r\n");
    EXPECT_EQ(w.radio.name(), "Wayfarix");
    // The module's command lines, in order, and command mode left at the end.
    EXPECT_EQ(w.radio.commands(), "SI,0012\nSN,Wayfarix\n---\n");
    EXPECT_FALSE(w.gps.powered());
    EXPECT_TRUE(w.radio.powered());
    EXPECT_EQ(port_after, 1);
    // Nothing of the dialogue reaches the user, and command mode was left.
    EXPECT_EQ(w.radio.to_user(), "");
}

}  // namespace
