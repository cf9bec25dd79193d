// Command-line parsing, and reading the log sizes back from a card image
// made by mkfs.fat and filled by mcopy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "sim/options.h"
#include "sim/stats.h"

namespace {

// Takes the arguments by value because argv needs writable characters, and these strings own them
// for the length of the call.
bool parse(std::vector<std::string> args, sim::Options* o, std::string* err)
{
    // Fills the place of the program name, argv[0], which is not an option. It must come before
    // the pointers are collected, since an insertion moves the strings.
    args.insert(args.begin(), "wayfarix-sim");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    return sim::parse_options(static_cast<int>(argv.size()), argv.data(), o, err);
}

TEST(Options, Good)
{
    sim::Options o;
    std::string err;
    // Values are given both as a separate argument and after an equals sign, and --card-fault is
    // repeated to show that its faults add up in the order given.
    ASSERT_TRUE(parse(
        {"--card", "c.img", "--gps", "g.nmea", "--gps-once", "--console=script:keys.txt", "--link-at", "40s", "--until",
         "2m", "--card-fault", "cmd:17:3", "--card-fault", "cut:1000", "--stats", "s.json", "--flow-blocked", "1s:2s"},
        &o, &err))
        << err;
    EXPECT_EQ(o.card, "c.img");
    EXPECT_EQ(o.gps, "g.nmea");
    EXPECT_TRUE(o.gps_once);
    EXPECT_EQ(o.console, sim::Options::ConsoleKind::script);
    EXPECT_EQ(o.console_script, "keys.txt");
    EXPECT_EQ(o.link_at, sim::seconds(40.0));
    EXPECT_EQ(o.until, sim::seconds(120.0));
    ASSERT_EQ(o.card_faults.size(), 2u);
    EXPECT_EQ(o.card_faults[0].fault, sim::SdCard::Fault::command_reject);
    EXPECT_EQ(o.card_faults[0].command, 17);
    // In "cmd:17:3" the first number is the command and the second the count. In "cut:1000" the
    // only number goes to the count.
    EXPECT_EQ(o.card_faults[0].count, 3u);
    EXPECT_EQ(o.card_faults[1].fault, sim::SdCard::Fault::silent_after);
    EXPECT_EQ(o.card_faults[1].count, 1000u);
    ASSERT_EQ(o.flow_blocked.size(), 1u);

    // A fresh object, so that nothing set by the first parse can satisfy these checks.
    sim::Options l;
    ASSERT_TRUE(parse({"--link-drop-after", "8000", "--link-stall-after", "300:1500"}, &l, &err)) << err;
    EXPECT_EQ(l.link_drop_after, 8000u);
    // The value "300:1500" is split into the point where the stall begins and its length in
    // milliseconds.
    EXPECT_EQ(l.link_stall_after, 300u);
    EXPECT_EQ(l.link_stall_ms, 1500u);

    // Apart from the card, which the option names indirectly, these are the values a run gets when
    // nothing is said about them.
    sim::Options d;
    ASSERT_TRUE(parse({"--new-card", "32M"}, &d, &err));
    EXPECT_EQ(d.card, sim::kDefaultCardName) << "--new-card without --card names a default image";
    EXPECT_EQ(d.until, sim::seconds(60.0));
    EXPECT_EQ(d.console, sim::Options::ConsoleKind::output_only);
    EXPECT_EQ(d.link_at, sim::kNever);
    EXPECT_EQ(d.gps_fault, sim::GpsReceiver::Fault::none);
    EXPECT_FALSE(d.rtc_no_crystal);
    EXPECT_EQ(d.radio_fault, sim::RadioModule::Fault::none);
    // Parses into the object filled above, so the console kind must change from output_only to
    // none.
    ASSERT_TRUE(parse({"--console", "none"}, &d, &err));
    EXPECT_EQ(d.console, sim::Options::ConsoleKind::none);
}

TEST(Options, Bad)
{
    // Each message is a part of the expected error text. An option name in the place of a value
    // counts as a missing value: "--until --stats" must not read "--stats" as a time. A shortened
    // name such as --unt is refused with a suggestion, and a plain switch such as --gps-once takes
    // no value.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } rows[] = {
        {{"--bogus"}, "unknown option"},
        {{"--card"}, "needs a value"},
        {{"--until", "soon"}, "--until"},
        {{"--console", "tty"}, "--console"},
        {{"--card-fault", "cmd:99"}, "--card-fault"},
        {{"--card-fault", "melt:1"}, "--card-fault"},
        {{"--flow-blocked", "3s:1s"}, "--flow-blocked"},
        {{"--until"}, "--until needs a value (TIME"},
        {{"--until", "--stats", "s.json"}, "--until needs a value (TIME"},
        {{"--card-fault", "power-cut"}, "--card-fault: power-cut needs @BYTE"},
        {{"--card-fault", "no-card@3"}, "no-card takes no @N"},
        {{"--unt", "5s"}, "unknown option \"--unt\" (did you mean --until?)"},
        {{"--gps-once=yes"}, "unknown option"},
        {{"stray"}, "unexpected argument \"stray\""},
        {{"--card-kind", "sdxc"}, "--card-kind"},
        {{"--card-kind"}, "needs a value"},
        {{"--link-drop-after", "0"}, "--link-drop-after"},
        {{"--link-drop-after", "5k"}, "--link-drop-after"},
        {{"--link-stall-after", "100"}, "--link-stall-after"},
        {{"--link-stall-after", "100:0"}, "--link-stall-after"},
        {{"--gps-fault", "loud"}, "--gps-fault: expected silent or no-waas-ack, not \"loud\""},
        {{"--gps-fault", "Silent"}, "--gps-fault: expected silent or no-waas-ack"},
        {{"--rtc-fault", "dead"}, "--rtc-fault: expected no-crystal, not \"dead\""},
        {{"--radio-fault", "deaf"}, "--radio-fault: expected mute, not \"deaf\""},
        {{"--radio-fault"}, "--radio-fault needs a value (KIND)"},
    };
    for (const auto& r : rows) {
        sim::Options o;
        std::string err;
        EXPECT_FALSE(parse(r.args, &o, &err)) << r.args[0];
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
    }
}

TEST(Options, BoardPartFaults)
{
    // Each row also states the two faults it does not ask for, so an option that sets the wrong
    // part shows up. The last row gives --gps-fault twice and expects the later value to hold,
    // unlike --card-fault, which collects.
    const struct {
        std::vector<std::string> args;
        sim::GpsReceiver::Fault gps;
        bool no_crystal;
        sim::RadioModule::Fault radio;
    } rows[] = {
        {{"--gps-fault", "silent"}, sim::GpsReceiver::Fault::silent, false, sim::RadioModule::Fault::none},
        {{"--gps-fault=no-waas-ack"}, sim::GpsReceiver::Fault::no_waas_ack, false, sim::RadioModule::Fault::none},
        {{"--rtc-fault", "no-crystal"}, sim::GpsReceiver::Fault::none, true, sim::RadioModule::Fault::none},
        {{"--radio-fault", "mute"}, sim::GpsReceiver::Fault::none, false, sim::RadioModule::Fault::mute},
        {{"--gps-fault", "silent", "--gps-fault", "no-waas-ack"},
         sim::GpsReceiver::Fault::no_waas_ack,
         false,
         sim::RadioModule::Fault::none},
    };
    for (const auto& r : rows) {
        sim::Options o;
        std::string err;
        ASSERT_TRUE(parse(r.args, &o, &err)) << err;
        EXPECT_EQ(o.gps_fault, r.gps) << r.args[0];
        EXPECT_EQ(o.rtc_no_crystal, r.no_crystal) << r.args[0];
        EXPECT_EQ(o.radio_fault, r.radio) << r.args[0];
    }
}

TEST(Options, CardFaultSpecs)
{
    // A missing count is stored as 0, as for "cmd:24". For cut, cmd0-idle-after and cmd1-busy the
    // number is a count, and the command stays 0.
    const struct {
        const char* text;
        sim::SdCard::Fault fault;
        int command;
        uint64_t count;
    } rows[] = {
        {"cmd:24", sim::SdCard::Fault::command_reject, 24, 0},
        {"cmd:17:3", sim::SdCard::Fault::command_reject, 17, 3},
        {"token:17", sim::SdCard::Fault::token_withheld, 17, 0},
        {"cut:1000", sim::SdCard::Fault::silent_after, 0, 1000},
        {"cmd0-idle-after:4", sim::SdCard::Fault::cmd0_idle_after, 0, 4},
        {"cmd1-busy:9", sim::SdCard::Fault::cmd1_busy, 0, 9},
    };
    for (const auto& r : rows) {
        // Made anew for each text, so a field left over from the row before cannot pass for a
        // parsed one.
        sim::CardFault f;
        ASSERT_TRUE(sim::parse_card_fault(r.text, &f)) << r.text;
        EXPECT_EQ(f.fault, r.fault) << r.text;
        EXPECT_EQ(f.command, r.command) << r.text;
        EXPECT_EQ(f.count, r.count) << r.text;
        const std::string name = r.text;
        // Ties the spelling on the command line to fault_name: the part before the colon must be
        // the name the card gives the same fault. A fault renamed in one place only fails here.
        EXPECT_EQ(name.substr(0, name.find(':')), sim::SdCard::fault_name(r.fault));
    }
    // The reason separates a known name with wrong numbers from an unknown name. "cut@5" belongs
    // to the second group, because cut takes its number after a colon. "cmd:64" is malformed
    // because the command index of an SD card has six bits and ends at 63.
    const struct {
        const char* text;
        const char* why;
    } bad[] = {
        {"cmd:64", "malformed fault \"cmd:64\""},
        {"cmd:17:3:1", "malformed fault"},
        {"cmd:17:", "malformed fault"},
        {"token:1:2", "malformed fault"},
        {"token", "malformed fault"},
        {"cmd1-busy", "malformed fault"},
        {"cut:x", "malformed fault"},
        {"cut@5", "unknown fault \"cut@5\""},
        {"melt:1", "unknown fault \"melt:1\""},
    };
    for (const auto& r : bad) {
        sim::CardFault f;
        std::string why;
        EXPECT_FALSE(sim::parse_card_fault(r.text, &f, &why)) << r.text;
        EXPECT_NE(why.find(r.why), std::string::npos) << r.text << ": " << why;
    }
}

TEST(Options, FieldFaults)
{
    using F = sim::SdCard::Fault;
    // These faults take their number after an @. A read-reject without a number means the first
    // one, so its count is 1, while the faults that take no number store 0. A bus byte may be 0,
    // as in "torn-cut@0".
    const struct {
        const char* text;
        F fault;
        uint64_t n;
    } rows[] = {
        {"power-cut@123456", F::power_cut, 123456},
        {"torn-cut@0", F::torn_cut, 0},
        {"vanish@99", F::vanish, 99},
        {"no-card", F::no_card, 0},
        {"cmd0-never-idle", F::cmd0_never_idle, 0},
        {"cmd1-never-ready", F::cmd1_never_ready, 0},
        {"cmd16-reject", F::cmd16_reject, 0},
        {"read-reject@3", F::read_reject, 3},
        {"read-reject", F::read_reject, 1},
        {"token-never@7", F::token_never, 7},
        {"busy-forever@2", F::busy_forever, 2},
        {"write-reject@11", F::write_reject, 11},
        {"cmd8-bad-echo", F::cmd8_bad_echo, 0},
        {"acmd41-never-ready", F::acmd41_never_ready, 0},
    };
    for (const auto& r : rows) {
        sim::CardFault f;
        ASSERT_TRUE(sim::parse_card_fault(r.text, &f)) << r.text;
        EXPECT_EQ(f.fault, r.fault) << r.text;
        EXPECT_EQ(f.count, r.n) << r.text;
        const std::string name = r.text;
        // For a name without an @ the search gives npos, and substr then returns the whole text.
        EXPECT_EQ(name.substr(0, name.find('@')), sim::SdCard::fault_name(r.fault));
    }
    // A bus byte must be given; a count starts at 1; faults without a number take none.
    for (const char* bad : {"power-cut", "torn-cut@", "vanish@x", "read-reject@0", "no-card@3", "cmd16-reject@1",
                            "busy-forever@-1", "power-cut:5"}) {
        sim::CardFault f;
        EXPECT_FALSE(sim::parse_card_fault(bad, &f)) << bad;
    }
    sim::Options o;
    std::string err;
    // Faults of both spellings, with @ and with colons, can be mixed in one run and keep their
    // order. The journal and branch options are only stored here, so the files they name need not
    // exist.
    ASSERT_TRUE(parse({"--card-fault", "power-cut@5000", "--card-fault", "cmd:17:2", "--card-journal", "j.txt",
                       "--branch-cuts", "p.txt", "--branch-dir", "out"},
                      &o, &err))
        << err;
    ASSERT_EQ(o.card_faults.size(), 2u);
    EXPECT_EQ(o.card_faults[0].fault, F::power_cut);
    EXPECT_EQ(o.card_faults[1].fault, F::command_reject);
    EXPECT_EQ(o.card_journal, "j.txt");
    EXPECT_EQ(o.branch_cuts, "p.txt");
    EXPECT_EQ(o.branch_dir, "out");
}

// --card-kind reaches the card, and an image too large for the kind asked
// for is refused before the run.
TEST(Options, CardKind)
{
    // The process number in the name keeps test processes that run side by side from sharing an
    // image.
    const std::string img = ::testing::TempDir() + "kind_" + std::to_string(::getpid()) + ".img";
    // With no kind given the size decides: 64 MiB gives sd1 and 8 GiB gives sdhc. A kind that is
    // given wins over the size, as the 64 MiB sdhc row shows. The cast is needed because 8 << 30
    // is 8589934592, too large for an int.
    const struct {
        const char* kind;  // "" : none given
        uint64_t image_bytes;
        bool ok;
        sim::SdCard::Kind want;
    } rows[] = {
        {"", 64 << 20, true, sim::SdCard::Kind::sd1},      {"", uint64_t{8} << 30, true, sim::SdCard::Kind::sdhc},
        {"mmc", 64 << 20, true, sim::SdCard::Kind::mmc},   {"sd2", 64 << 20, true, sim::SdCard::Kind::sd2},
        {"sdhc", 64 << 20, true, sim::SdCard::Kind::sdhc}, {"sd1", uint64_t{8} << 30, false, sim::SdCard::Kind::sd1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.kind) + " " + std::to_string(r.image_bytes));
        std::remove(img.c_str());
        // The file is only set to its length and never filled, so on a file system with sparse
        // files even 8 GiB takes next to no space.
        ASSERT_EQ(std::system(("truncate -s " + std::to_string(r.image_bytes) + " '" + img + "'").c_str()), 0);
        sim::Options o;
        std::string err;
        std::vector<std::string> args = {"--card", img, "--console", "none"};
        // An empty kind leaves the option out altogether, so that the choice by size is what gets
        // tested.
        if (*r.kind) {
            args.push_back("--card-kind");
            args.push_back(r.kind);
        }
        // Parsing must succeed in the sd1 row with 8 GiB too: the image is not measured here but
        // when the devices are configured.
        ASSERT_TRUE(parse(args, &o, &err)) << err;
        // New devices for each row, so that the kind of an earlier card cannot carry over.
        sim::SdCard card;
        sim::GpsReceiver gps;
        sim::RadioModule radio;
        sim::Inputs inputs;
        EXPECT_EQ(sim::configure_devices(o, card, gps, radio, inputs, &err), r.ok) << err;
        if (r.ok)
            EXPECT_EQ(card.kind(), r.want);
        else
            EXPECT_NE(err.find("4 GiB"), std::string::npos) << err;
    }
    std::remove(img.c_str());
}

TEST(LoggedFiles, SizesFromMkfsImage)
{
    const std::string dir = ::testing::TempDir();
    const std::string img = dir + "logged.img";
    const std::string data = dir + "LOG3.TXT";
    // The stream is a temporary and is closed at the end of the statement, so mcopy sees all 1234
    // bytes.
    std::ofstream(data, std::ios::binary) << std::string(1234, 'x');
    // mkfs.fat -C does not overwrite an existing file, so an image left by an earlier run would
    // make the command fail.
    std::remove(img.c_str());
    // mkfs.fat counts in blocks of 1024 bytes, so 16384 makes a 16 MiB volume. The && chain stops
    // at the first failure, and a missing tool then skips the test instead of failing it.
    const std::string cmd = "mkfs.fat -C -F 16 '" + img + "' 16384 >/dev/null 2>&1 && mcopy -i '" + img + "' '" + data +
                            "' ::LOG3.TXT && mcopy -i '" + img + "' '" + data + "' ::NOTES.TXT && mcopy -i '" + img +
                            "' '" + data + "' ::Testlog.txt";
    if (std::system(cmd.c_str()) != 0)
        GTEST_SKIP() << "mkfs.fat/mtools not available";
    sim::LoggedFiles logs = sim::read_logged_files(img);
    ASSERT_TRUE(logs.readable);
    // Two of the three copies count: 2 * 1234 = 2468. The third, NOTES.TXT, has the same size, so
    // counting it would give 3702.
    EXPECT_EQ(logs.bytes, 2468u) << "LOG3.TXT and TESTLOG.TXT, not NOTES.TXT";
    ASSERT_EQ(logs.files.size(), 2u);
    EXPECT_EQ(logs.files[0].first, "LOG3.TXT");
    EXPECT_EQ(logs.files[1].first, "Testlog.txt") << "listed under its long name";
    // The data file holds nothing but the letter x and so has no boot sector to read.
    EXPECT_FALSE(sim::read_logged_files(data).readable) << "a file that is not a volume";
}

// The report's own reader on the cards the card maker makes: a FAT16 card,
// a FAT32 card whose root directory is a chain of clusters that other
// files split apart, and volumes it must not read as FAT.
TEST(LoggedFiles, FromEveryKindOfCard)
{
    const std::string mkcard = sim::find_mkcard();
    ASSERT_FALSE(mkcard.empty());
    const std::string dir = ::testing::TempDir();
    const std::string img = dir + "kinds_" + std::to_string(::getpid()) + ".img";
    const std::string data = dir + "kinds_data_" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("mkdir -p '" + data + "'").c_str()), 0);
    // The unreadable rows are cards with another file system or none. They must be reported as
    // such, not as a card without logs.
    const struct {
        const char* args;  // for tools/mkcard.sh
        bool readable;
    } rows[] = {
        {"64M", true},
        {"64M --fs fat32", true},
        {"4G", true},
        {"64M --fs exfat", false},
        {"64M --fs ntfs", false},
        {"64M --fs none", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args);
        ASSERT_EQ(std::system(("sh " + mkcard + " '" + img + "' " + r.args + " >/dev/null").c_str()), 0);
        // Stays 0, as the list of logs stays empty, for the unreadable cards, so the comparisons
        // at the end also prove that nothing was reported for them.
        uint64_t want = 0;
        std::vector<std::string> logs;
        // mcopy takes the number after @@ as the byte offset of the volume within the image.
        // cards.py, which lies beside the card maker, prints that offset.
        if (r.readable) {
            // Logs with long names between other files: on FAT32 with one
            // sector per cluster the root directory takes many clusters,
            // and the files' clusters come between them.
            const std::string drive =
                "'" + img + "'@@$(python3 " + mkcard.substr(0, mkcard.rfind('/')) + "/cards.py offset '" + img + "')";
            std::string sources;
            // Every third file is a log, from LOG0.TXT to LOG21.TXT, which makes 8 logs among 16
            // photos.
            for (int n = 0; n < 24; ++n) {
                // The four-letter extension of the photos does not fit a short name, so each of
                // them takes additional directory entries and the root directory grows faster.
                const std::string name =
                    n % 3 == 0 ? "LOG" + std::to_string(n) + ".TXT" : "photo_" + std::to_string(n) + ".jpeg";
                // Each file has its own size, so a log missed or a photo counted shifts the sum.
                // The sizes run from 700 for n = 0 to 1551 for n = 23, more than one 512-byte
                // sector each. The 8 logs add up to 8 * 700 + 37 * 84 = 8708 bytes.
                const size_t size = 700 + 37 * n;
                std::ofstream(data + "/" + name, std::ios::binary) << std::string(size, 'x');
                // The order of this list is the order in which mcopy writes the files, and the
                // expected names below rely on it.
                sources += " '" + data + "/" + name + "'";
                if (n % 3 == 0) {
                    logs.push_back(name);
                    want += size;
                }
            }
            // The variable makes mtools skip its checks of the disk geometry, which could
            // otherwise refuse the image. One call copies all the files.
            ASSERT_EQ(std::system(("MTOOLS_SKIP_CHECK=1 mcopy -i " + drive + sources + " ::").c_str()), 0);
        }
        const sim::LoggedFiles got = sim::read_logged_files(img);
        EXPECT_EQ(got.readable, r.readable);
        EXPECT_EQ(got.bytes, want);
        std::vector<std::string> names;
        for (const auto& f : got.files)
            names.push_back(f.first);
        // Compares the order too: the logs must come out as they were copied, with no photo among
        // them.
        EXPECT_EQ(names, logs);
    }
    std::remove(img.c_str());
    // The data directory is shared by all rows, each of which writes the same files again, so it
    // goes only after the last.
    ASSERT_EQ(std::system(("rm -rf '" + data + "'").c_str()), 0);
}

}  // namespace
