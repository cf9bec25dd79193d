// The simulated radio module: command mode, pass-through, link and flow
// lines, and the script console's timing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "sim/devices.h"

namespace {

using sim::RadioModule;
using sim::Time;

const Time kByte = sim::byte_time(115200);

// Everything the module has for the chip up to `until`, as the chip takes it.
std::string drain(RadioModule& r, Time until, std::vector<Time>* times = nullptr)
{
    std::string out;
    for (Time t = r.next_byte_time(0); t <= until; t = r.next_byte_time(t)) {
        out.push_back(static_cast<char>(r.take_byte()));
        if (times)
            times->push_back(t);
    }
    return out;
}

void send(RadioModule& r, Time t, const std::string& text)
{
    for (char c : text)
        r.receive(t, static_cast<uint8_t>(c), 115200);
}

struct Step {
    const char* chip_sends;
    const char* reply;    // what the module answers the chip
    const char* to_user;  // what the user side has got so far
};

// Sends each step's text 10 ms after the one before and checks what the
// module answers the chip and what reaches the user.
template <size_t N>
void play(RadioModule& r, const Step (&steps)[N])
{
    Time t = 0;
    for (const Step& s : steps) {
        send(r, t, s.chip_sends);
        t += sim::seconds(0.01);
        EXPECT_EQ(drain(r, t), s.reply) << "after sending " << s.chip_sends;
        EXPECT_EQ(r.to_user(), s.to_user) << "after sending " << s.chip_sends;
    }
}

TEST(RadioModule, CommandModeDialogue)
{
    const Step steps[] = {
        {"hi", "", "hi"},             // data mode: straight to the user
        {"a$b", "", "hia$b"},         // a lone '$' is data
        {"$$$", "CMD\r\n", "hia$b"},  // command mode, not echoed to the user
        {"SI,0012\r", "AOK\r\n", "hia$b"},
        {"SN,Wayfarix\r", "AOK\r\n", "hia$b"},
        {"XY,1\r", "?\r\n", "hia$b"},
        {"---", "END\r\n", "hia$b"},        // leaves at once, no line end needed
        {"menu\r\n", "", "hia$bmenu\r\n"},  // data mode again
    };
    RadioModule r;
    r.power(0, true);
    play(r, steps);
    EXPECT_EQ(r.name(), "Wayfarix");
    EXPECT_EQ(r.bytes_to_user(), std::string("hia$bmenu\r\n").size());
}

// A mute module takes its command mode as a sound one does (the commands do
// not reach the user) but answers nothing there; data mode is unchanged.
TEST(RadioModule, MuteAnswersNothingInCommandMode)
{
    const Step steps[] = {
        {"$$$", "", ""}, {"SI,0012\r", "", ""},        {"SN,Wayfarix\r", "", ""},
        {"---", "", ""}, {"menu\r\n", "", "menu\r\n"},
    };
    RadioModule r;
    r.set_fault(RadioModule::Fault::mute);
    r.power(0, true);
    play(r, steps);
    EXPECT_EQ(r.commands(), "SI,0012\nSN,Wayfarix\n---\n");
}

TEST(RadioModule, RepliesComeOneByteTimeApart)
{
    RadioModule r;
    r.power(0, true);
    const Time t0 = sim::seconds(1.0);
    send(r, t0, "$$$");
    std::vector<Time> times;
    EXPECT_EQ(drain(r, sim::seconds(2.0), &times), "CMD\r\n");
    ASSERT_EQ(times.size(), 5u);
    for (size_t i = 0; i < times.size(); ++i)
        EXPECT_EQ(times[i], t0 + (i + 1) * kByte);
}

TEST(RadioModule, UnpoweredIsDeafMuteAndLinkDown)
{
    RadioModule r;
    r.set_link_at(sim::seconds(5.0));
    send(r, 0, "$$$");
    EXPECT_EQ(r.next_byte_time(0), sim::kNever);
    EXPECT_FALSE(r.link_up(sim::seconds(6.0)));
    r.power(sim::seconds(1.0), true);
    EXPECT_FALSE(r.link_up(sim::seconds(4.0)));
    EXPECT_EQ(r.next_line_change(sim::seconds(1.0)), sim::seconds(5.0));
    EXPECT_TRUE(r.link_up(sim::seconds(6.0)));
    r.power(sim::seconds(7.0), false);
    EXPECT_FALSE(r.link_up(sim::seconds(8.0)));
    EXPECT_EQ(r.to_user(), "");
}

TEST(RadioModule, FlowControlIntervals)
{
    RadioModule r;
    r.set_flow_blocked(sim::seconds(2.0), sim::seconds(3.0));
    const struct {
        double at;
        bool blocked;
    } rows[] = {{1.999, false}, {2.0, true}, {2.5, true}, {3.0, false}};
    for (const auto& row : rows)
        EXPECT_EQ(r.flow_blocked(sim::seconds(row.at)), row.blocked) << row.at;
    EXPECT_EQ(r.next_line_change(0), sim::seconds(2.0));
    EXPECT_EQ(r.next_line_change(sim::seconds(2.0)), sim::seconds(3.0));
    EXPECT_EQ(r.next_line_change(sim::seconds(3.0)), sim::kNever);
}

TEST(RadioModule, ScriptKeysArriveFromTheirTimeOn)
{
    const std::string path = ::testing::TempDir() + "radio_script.txt";
    {
        std::ofstream f(path);
        f << "# keys\n2s ab\\r\n500ms x\n3s \\x31\\\\\n";
    }
    RadioModule r;
    std::string err;
    ASSERT_TRUE(r.open_console(RadioModule::Console::script, path, &err)) << err;
    EXPECT_EQ(r.next_byte_time(0), sim::kNever) << "keys wait for the module to be on";
    r.power(sim::seconds(1.0), true);
    std::vector<Time> times;
    EXPECT_EQ(drain(r, sim::seconds(10.0), &times), "xab\r1\\");
    const Time s = sim::kPicosPerSecond;
    const std::vector<Time> want = {s + kByte,         2 * s + kByte, 2 * s + 2 * kByte,
                                    2 * s + 3 * kByte, 3 * s + kByte, 3 * s + 2 * kByte};
    EXPECT_EQ(times, want);
}

TEST(RadioModule, ScriptErrorsNameTheLine)
{
    const std::string path = ::testing::TempDir() + "radio_bad_script.txt";
    {
        std::ofstream f(path);
        f << "1s ok\nsoon text\n";
    }
    RadioModule r;
    std::string err;
    EXPECT_FALSE(r.open_console(RadioModule::Console::script, path, &err));
    EXPECT_NE(err.find(":2:"), std::string::npos) << err;
    RadioModule missing;
    EXPECT_FALSE(missing.open_console(RadioModule::Console::script, path + ".none", &err));
}

// A console on a pseudo-terminal keeps virtual time to real time only once
// someone can be there: after the link came up or a byte was typed. Each
// row calls pace() 200 times with virtual time seconds ahead of real time; a
// paced call sleeps (5 ms at most: a second in all), an unpaced one returns at
// once (the bound between leaves a busy machine's delays room on either side).
TEST(RadioModule, PtyPacingStartsWithTheLinkOrTheFirstKey)
{
    const struct {
        const char* what;
        Time link_at;
        bool type_a_key;
        bool paced;
    } rows[] = {
        {"no link, nothing typed", sim::kNever, false, false},
        {"link not up yet", sim::seconds(3600.0), false, false},
        {"link up", sim::seconds(1.0), false, true},
        {"a key typed, no link", sim::kNever, true, true},
    };
    for (const auto& row : rows) {
        RadioModule r;
        std::string err;
        ASSERT_TRUE(r.open_console(RadioModule::Console::pty, "", &err)) << err;
        r.power(0, true);
        r.set_link_at(row.link_at);
        if (row.type_a_key) {
            const int fd = open(r.pty_path().c_str(), O_RDWR | O_NOCTTY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "x", 1), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            close(fd);
        }
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 200; ++i)
            r.pace(sim::seconds(2.0 + i));
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (row.paced) {
            EXPECT_GE(ms, 750.0) << row.what;
        } else {
            EXPECT_LT(ms, 750.0) << row.what;
        }
    }
}

TEST(DecodeEscapes, Table)
{
    const struct {
        const char* in;
        bool ok;
        std::string out;
    } rows[] = {
        {"plain", true, "plain"},
        {"a\\r\\n", true, "a\r\n"},
        {"\\\\", true, "\\"},
        {"\\x20\\x7e", true, " ~"},
        {"\\x00", true, std::string(1, '\0')},
        {"\\x4", false, ""},
        {"\\q", false, ""},
        {"end\\", false, ""},
    };
    for (const auto& row : rows) {
        std::string out;
        EXPECT_EQ(sim::decode_escapes(row.in, &out), row.ok) << row.in;
        if (row.ok) {
            EXPECT_EQ(out, row.out) << row.in;
        }
    }
}

}  // namespace
