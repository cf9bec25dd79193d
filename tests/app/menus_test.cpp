// The console menus driven by a user script on the radio module.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/menus.h"
#include "app/settings.h"
#include "board/board.h"
#include "board/console.h"
#include "card_image.h"
#include "sim_helpers.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"

namespace {

const std::string rmc = "$GPRMC,123456.000,A,4807.0380,N,01131.0000,E,0.12,84.40,221226,,,A*6C\r\n";

// Mounts the card, powers the radio module and runs the menus as main does.
void menus_once()
{
    Initialize();
    setup_uart1(115200, 0);
    BT_on();
    if (sd_raw_init() == 0 || openroot() != 0)
        return;
    config_menu();
    change_settings();
}

struct Board {
    apptest::CardImage card;
    std::string script;

    Board(const std::string& name, const std::string& keys) : card("menus_" + name)
    {
        EXPECT_TRUE(card.make());
        script = card.path() + ".keys";
        std::ofstream(script) << keys;
    }
    ~Board() { std::remove(script.c_str()); }

    sim::RunResult run(double seconds)
    {
        sim::reset_world();
        sim::World& w = sim::world();
        std::string error;
        EXPECT_TRUE(w.card.open_image(card.path(), &error)) << error;
        EXPECT_TRUE(w.radio.open_console(sim::RadioModule::Console::script, script, &error)) << error;
        w.gps.set_stream(rmc, true);
        const sim::RunResult r = sim::run_call(menus_once, sim::seconds(seconds));
        w.card.close_image();
        return r;
    }
};

size_t count(const std::string& text, const std::string& what, size_t from = 0)
{
    size_t n = 0;
    for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A name of 50 characters ends the entry by itself; the file name handed
// on is those 50 characters and nothing behind them.
TEST(NameEntry, FiftyCharactersEndTheEntry)
{
    const std::string name(50, 'N');
    Board b("fifty", "1 2\n2 " + name + "\n3 9\n");
    const sim::RunResult r = b.run(6);
    EXPECT_EQ(r.end, sim::RunEnd::returned) << r.fault; // the settings menu saved and returned
    const std::string& out = sim::world().radio.to_user();
    EXPECT_NE(out.find("read: " + name + "\r\n\r\n\r\nFailed to open file.\r\n"), std::string::npos);
    EXPECT_NE(out.find("Wayfarix Settings Menu"), std::string::npos);
}

// The settings menu reached after an early return of the file manager
// (GLOGCON.TXT still there) saves what the user chose.
TEST(SaveSettings, ChoicesAreSavedWhenTheOldFileWasNotDeleted)
{
    Board b("save", "1 2\n2 NOFILE\\r\n3 1\n4 4\n4200ms 15\\r\n5 9\n");
    ASSERT_TRUE(b.card.put("GLOGCON.TXT", "Mode = 0\r\nLog What = RMC;GGA;GSA\r\nTime Between Logs = 00:10:00\r\n"
                                          "Holdoff = 5\r\nWAAS = 0\r\nBluetooth Active = 1\r\n"));
    b.run(8);
    EXPECT_NE(sim::world().radio.to_user().find("Saving new config file, returning to main menu...\r\n\r\n"),
              std::string::npos);
    EXPECT_EQ(b.card.get("GLOGCON.TXT"),
              "Mode = 1\r\nLog What = RMC;GGA;GSA\r\nTime Between Logs = 00:10:00\r\nHoldoff = 15\r\nWAAS = 0\r\n"
              "Bluetooth Active = 1\r\n");
    EXPECT_EQ(b.card.fsck_problems(), "");
}

// Listening to the receiver right after a test log in the same menu visit:
// the receive interrupt of the test log no longer takes the bytes.
TEST(ListenToGps, PassThroughAfterTestLogGetsTheStream)
{
    Board b("listen", "1 6\n4 \\x20\n5 5\n9 \\x13\n");
    const sim::RunResult r = b.run(10);
    EXPECT_EQ(r.end, sim::RunEnd::until_reached) << r.fault;
    const std::string& out = sim::world().radio.to_user();
    const size_t listening = out.rfind("9) Exit menu and reset Wayfarix\r\n", out.find("$GPRMC"));
    ASSERT_NE(listening, std::string::npos);
    // About four seconds at 480 bytes per second: dozens of sentences.
    EXPECT_GE(count(out, rmc, listening), 20u);
    EXPECT_NE(b.card.get("Testlog.txt"), "<missing>");
}

}  // namespace
