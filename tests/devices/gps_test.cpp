// The simulated receiver: when its bytes arrive, what it hears, how it answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "sim/devices.h"

namespace {

using sim::GpsReceiver;
using sim::Time;

// One byte on the serial line at 4800 baud. Ten bits go out per byte, so this is about 2.083 ms.
const Time kByte = sim::byte_time(4800);
// The tests here leave the start-up delay unset, so this must equal the delay the receiver has by
// default.
const Time kStartup = sim::seconds(1.0);

struct Arrival {
    Time t;
    char c;
};

// Takes every byte due up to `until`, as the chip would.
std::vector<Arrival> drain(GpsReceiver& gps, Time until)
{
    std::vector<Arrival> out;
    // Taking a byte moves the receiver on, so the time is read afresh on each turn. The bound is
    // inclusive: a byte due exactly at `until` is taken. A silent receiver reports kNever, which
    // ends the loop at once.
    for (Time t = gps.next_byte_time(); t <= until; t = gps.next_byte_time())
        out.push_back({t, static_cast<char>(gps.take_byte())});
    return out;
}

// Hands over the whole text at the one time t. The rate goes with each byte, which lets a test
// talk to the receiver at a rate it does not listen at.
void send(GpsReceiver& gps, Time t, const std::string& text, uint32_t baud = 4800)
{
    for (char c : text)
        gps.receive(t, static_cast<uint8_t>(c), baud);
}

// The firmware's wait: each awaited character in turn, anything between discarded.
bool has_in_order(const std::string& stream, const std::string& wanted)
{
    size_t at = 0;
    for (char w : wanted) {
        at = stream.find(w, at);
        if (at == std::string::npos)
            return false;
        // Steps past the match so that a repeated character needs a second occurrence: for
        // "NMEA151" the last 1 must come after the 5.
        ++at;
    }
    return true;
}

TEST(GpsReceiver, SendsAt4800BaudAfterStartupDelay)
{
    GpsReceiver gps;
    gps.set_stream("$GPX,1*00\r\n", true);
    EXPECT_EQ(gps.next_byte_time(), sim::kNever) << "unpowered receiver must be silent";
    const Time on = sim::seconds(2.0);
    gps.power(on, true);
    // The first byte is complete one byte time after the start-up delay, so a window of 30 byte
    // times holds exactly 30 bytes.
    std::vector<Arrival> got = drain(gps, on + kStartup + 30 * kByte);
    ASSERT_EQ(got.size(), 30u);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].t, on + kStartup + (i + 1) * kByte) << "byte " << i;
    // The sentence is 11 bytes long with its line end, so byte 11 is the first of the second pass.
    EXPECT_EQ(std::string(1, got[0].c) + got[11].c, "$$") << "the stream loops";
    EXPECT_EQ(gps.bytes_sent(), 30u);
}

TEST(GpsReceiver, SilentAndDeafWhileOff)
{
    GpsReceiver gps;
    gps.set_stream("$GPX,1*00\r\n", true);
    gps.power(0, true);
    drain(gps, kStartup + 5 * kByte);
    gps.power(kStartup + 5 * kByte, false);
    EXPECT_EQ(gps.next_byte_time(), sim::kNever);
    send(gps, kStartup + 6 * kByte, "$PSRF151,01*0F\r\n");
    EXPECT_EQ(gps.received(), "");
    ASSERT_EQ(gps.power_log().size(), 2u);
    EXPECT_FALSE(gps.power_log()[1].second);
}

TEST(GpsReceiver, PowerCycleContinuesWithNextSentence)
{
    GpsReceiver gps;
    gps.set_stream("$GPAAA,1*00\r\n$GPBBB,2*00\r\n$GPCCC,3*00\r\n", false);
    gps.power(0, true);
    drain(gps, kStartup + 3 * kByte);  // "$GP" of the first sentence
    // The cut falls inside the first sentence. Its remaining bytes are dropped, and after the next
    // power-on the stream goes on with $GPBBB, which is why the expected text has "$GP" twice in a
    // row.
    gps.power(sim::seconds(5.0), false);
    gps.power(sim::seconds(6.0), true);
    drain(gps, sim::seconds(60.0));
    EXPECT_EQ(gps.sent(), "$GP$GPBBB,2*00\r\n$GPCCC,3*00\r\n");
    EXPECT_EQ(gps.next_byte_time(), sim::kNever) << "a capture played once ends";
}

struct AckCase {
    const char* name;
    const char* stream;
    uint32_t baud;
    double send_at;  // seconds after power-on
    bool answered;
};

class GpsAck : public ::testing::TestWithParam<AckCase> {};

TEST_P(GpsAck, AnswersWaasCommandAtSentenceBoundary)
{
    const AckCase& c = GetParam();
    GpsReceiver gps;
    gps.set_stream(c.stream, true);
    gps.power(0, true);
    // Brings the stream to the position it has when the command comes. At 1.0125 s, 12.5 ms after
    // the start-up delay, about six bytes are out, so the command lands within a sentence.
    drain(gps, sim::seconds(c.send_at));
    send(gps, sim::seconds(c.send_at), "$PSRF151,01*0F\r\n", c.baud);
    drain(gps, sim::seconds(4.0));
    const std::string& out = gps.sent();
    size_t ack = out.find("$PSRF151,ACK");
    if (!c.answered) {
        EXPECT_EQ(ack, std::string::npos);
        // At the wrong rate the command must not be recognised, and there is no answer line for
        // the checks below to examine.
        return;
    }
    ASSERT_NE(ack, std::string::npos);
    EXPECT_TRUE(ack == 0 || out[ack - 1] == '\n') << "the answer must not split a sentence";
    size_t end = out.find("\r\n", ack);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(ack, end - ack);
    EXPECT_TRUE(has_in_order(line, "NMEA151")) << line;
    // A well-formed NMEA line: its checksum is the XOR of the body.
    size_t star = line.find('*');
    // Two hex digits follow the star and nothing else, as the line was cut before its \r\n.
    ASSERT_EQ(star + 3, line.size());
    uint8_t sum = 0;
    for (size_t i = 1; i < star; ++i)
        sum ^= static_cast<uint8_t>(line[i]);
    EXPECT_EQ(std::stoi(line.substr(star + 1), nullptr, 16), sum);
    EXPECT_EQ(out.find("$PSRF151,ACK", ack + 1), std::string::npos) << "one command, one answer";
    // Nothing of the replayed stream is lost around the answer.
    std::string rest = out.substr(0, ack) + out.substr(end + 2);
    // Four copies of the 17-byte sentence make 68 bytes, enough for the 40 compared. With the
    // empty stream both sides are empty.
    EXPECT_EQ(rest.substr(0, 40), (std::string(c.stream) + c.stream + c.stream + c.stream).substr(0, 40));
}

INSTANTIATE_TEST_SUITE_P(Cases, GpsAck,
                         ::testing::Values(AckCase{"during_startup", "$GPGGA,1,2,3*00\r\n", 4800, 0.4, true},
                                           AckCase{"mid_sentence", "$GPGGA,1,2,3*00\r\n", 4800, 1.0125, true},
                                           AckCase{"empty_stream", "", 4800, 2.0, true},
                                           AckCase{"wrong_baud", "$GPGGA,1,2,3*00\r\n", 115200, 1.0125, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A failing receiver hears the WAAS command either way; what it sends back
// differs. Whether the firmware's wait for N, M, E, A, 1, 5, 1 ends depends
// on everything sent, sentences included.
TEST(GpsReceiver, FaultsKeepTheAnswerOrEverything)
{
    const struct {
        const char* name;
        GpsReceiver::Fault fault;
        const char* stream;
        bool sends_stream;
        bool answers;
        // Whether the awaited characters turn up in order, be it in an answer or in sentences. In
        // the row with a fix, N comes from the first sentence and M from the "RMC" of the next
        // pass, so the match depends on the looping stream.
        bool wait_ends;
    } rows[] = {
        {"sound", GpsReceiver::Fault::none, "$GPGGA,,,,,,0,00,,,M,,M,,*66\r\n", true, true, true},
        {"sound_nothing_to_replay", GpsReceiver::Fault::none, "", false, true, true},
        {"silent", GpsReceiver::Fault::silent, "$GPGGA,,,,,,0,00,,,M,,M,,*66\r\n", false, false, false},
        {"no_waas_ack", GpsReceiver::Fault::no_waas_ack, "$GPGGA,,,,,,0,00,,,M,,M,,*66\r\n", true, false, false},
        // Ordinary sentences hold the awaited characters in order.
        {"no_waas_ack_with_a_fix", GpsReceiver::Fault::no_waas_ack,
         "$GPRMC,120000.000,A,4807.000,N,01131.000,E,0.5,54.7,220626,,,A*55\r\n", true, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GpsReceiver gps;
        gps.set_fault(row.fault);
        gps.set_stream(row.stream, true);
        gps.power(0, true);
        // Sent during the start-up delay, so a receiver that is powered but not yet sending must
        // already hear it.
        send(gps, sim::seconds(0.5), "$PSRF151,01*0F\r\n");
        drain(gps, sim::seconds(4.0));
        EXPECT_EQ(gps.received(), "$PSRF151,01*0F\r\n");
        const std::string& out = gps.sent();
        EXPECT_EQ(out.find("$PSRF151,ACK") != std::string::npos, row.answers) << out;
        // An empty text would be found in any string, so the row with nothing to replay searches
        // for "-", which the answer does not contain.
        EXPECT_EQ(out.find(row.stream[0] ? row.stream : "-") != std::string::npos, row.sends_stream) << out;
        EXPECT_EQ(out.empty(), !row.answers && !row.sends_stream);
        EXPECT_EQ(has_in_order(out, "NMEA151"), row.wait_ends) << out;
        if (out.empty()) {
            EXPECT_EQ(gps.next_byte_time(), sim::kNever) << "a silent receiver has nothing for the chip";
        }
    }
}

TEST(GpsReceiver, LoadStripsHashLines)
{
    const std::string path = ::testing::TempDir() + "gps_load.nmea";
    {
        // Binary mode keeps the line ends as given: \r\n after the sentences, a bare \n after the
        // hash lines.
        std::ofstream f(path, std::ios::binary);
        f << "# Name: test\n# Chipset: none\n$GPRMC,1*00\r\n#inline\n$GPGGA,2*00\r\n";
    }
    GpsReceiver gps;
    std::string err;
    ASSERT_TRUE(gps.load(path, false, &err)) << err;
    gps.power(0, true);
    drain(gps, sim::seconds(10.0));
    EXPECT_EQ(gps.sent(), "$GPRMC,1*00\r\n$GPGGA,2*00\r\n");
    std::remove(path.c_str());
    // With the file gone the load must fail, and the error must name the path.
    EXPECT_FALSE(gps.load(path, false, &err));
    EXPECT_NE(err.find(path), std::string::npos);
}

}  // namespace
