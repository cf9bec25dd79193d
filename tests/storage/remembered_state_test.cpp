// What the storage stack remembers between calls: a directory handle's
// place in a listing and the volume's free mark. Whatever happens to the
// card in between (an entry deleted under a listing, the card initialised
// again, another card in the slot), the next entry of a listing is the one a
// search from the directory's first slot finds, and an allocation takes the
// card's first free cluster as a walk of its FAT from entry 2 finds it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>

#include "card_fixture.h"
#include "storage/rootdir.h"

using namespace storage_test;

namespace {

constexpr uint32_t volume_offset = 1 << 20;  // tools/mkcard.sh: the partition at sector 2048

class RememberedState : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_tools())
            GTEST_SKIP() << "mkfs.fat/mtools not installed";
        for (int i = 0; i < 2; ++i) {
            img_[i] = temp_path("remembered" + std::to_string(i) + ".img");
            ASSERT_EQ(shell(source_dir() + "/tools/mkcard.sh " + img_[i] + " 64M"), 0);
        }
    }
    void TearDown() override
    {
        reset_rootdir();
        attach(nullptr);
        for (const auto& p : img_)
            unlink(p.c_str());
    }
    // count files FnnName.TXT of `bytes` each, copied by mtools.
    void put_files(int card, const std::string& name, int count, size_t bytes)
    {
        const std::string host = temp_path("piece");
        {
            std::ofstream out(host, std::ios::binary);
            out << std::string(bytes, 'r');
        }
        for (int i = 0; i < count; ++i) {
            const std::string target = "::/F" + std::to_string(i) + name + ".TXT";
            ASSERT_EQ(shell("MTOOLS_SKIP_CHECK=1 mcopy -i '" + img_[card] + "@@1048576' '" + host + "' " + target), 0);
        }
        unlink(host.c_str());
    }
    void mount(int card)
    {
        reset_rootdir();
        std::string error;
        ASSERT_TRUE(card_.open_image(img_[card], &error)) << error;
        attach(&card_);
        ASSERT_EQ(sd_raw_init(), 1);
        ASSERT_EQ(openroot(), 0);
    }
    // Another card in the slot, then the card initialised as after a sleep.
    void swap_to(int card)
    {
        ASSERT_EQ(sd_raw_sync(), 1);
        std::string error;
        ASSERT_TRUE(card_.open_image(img_[card], &error)) << error;
        ASSERT_EQ(sd_raw_init(), 1);
    }
    // The first free cluster of a card, read from its image file.
    uint16_t first_free_on_image(int card)
    {
        EXPECT_EQ(sd_raw_sync(), 1);
        std::vector<uint8_t> image;
        EXPECT_TRUE(load_file(img_[card], &image));
        const uint8_t* boot = image.data() + volume_offset;
        const uint32_t fat = volume_offset + (boot[14] | boot[15] << 8) * 512u;
        for (uint32_t c = 2;; ++c) {
            const uint8_t* e = image.data() + fat + 2 * c;
            if ((e[0] | e[1] << 8) == 0)
                return static_cast<uint16_t>(c);
        }
    }
    // The next entry of the root listing must be the one a search from the
    // first slot finds.
    void expect_next_as_from_start(uint16_t index)
    {
        fat16_dir_entry_struct listed, searched;
        const uint8_t got = fat16_read_dir(dd, &listed);
        ASSERT_EQ(got, fat16_read_root_dir_entry(fs, index, &searched)) << "entry " << index;
        if (got) {
            EXPECT_STREQ(listed.long_name, searched.long_name);
            EXPECT_EQ(byte_offset(listed.entry_place), byte_offset(searched.entry_place));
        }
    }

    std::string img_[2];
    sim::SdCard card_;
};

TEST_F(RememberedState, ListingGoesOnAsASearchFromTheStartWouldFindIt)
{
    put_files(0, "A", 30, 10);
    put_files(1, "B", 40, 10);
    mount(0);
    fat16_dir_entry_struct e;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(fat16_read_dir(dd, &e), 1);
    expect_next_as_from_start(5);

    // An entry before the listing's place is deleted: later entries move up.
    fat16_dir_entry_struct early;
    ASSERT_EQ(fat16_read_root_dir_entry(fs, 1, &early), 1);
    ASSERT_EQ(fat16_delete_file(fs, &early), 1);
    expect_next_as_from_start(6);

    // The card initialised again, as after a sleep: the same card.
    ASSERT_EQ(sd_raw_init(), 1);
    expect_next_as_from_start(7);

    // Another card in the slot.
    swap_to(1);
    expect_next_as_from_start(8);
    expect_next_as_from_start(9);
}

TEST_F(RememberedState, AllocationTakesTheFirstFreeClusterOfTheCardInTheSlot)
{
    put_files(0, "A", 20, 1 << 20);  // the first card's free clusters begin far up
    mount(0);
    const uint16_t high = fat16_append_clusters(fs, 0, 1);
    ASSERT_EQ(high + 1, first_free_on_image(0));

    // A freed cluster below the mark is taken first.
    fat16_dir_entry_struct file;
    ASSERT_EQ(fat16_read_root_dir_entry(fs, 0, &file), 1);
    ASSERT_EQ(fat16_terminate_clusters(fs, file.cluster), 1);  // the first file keeps one cluster
    const uint16_t again = fat16_append_clusters(fs, 0, 1);
    EXPECT_EQ(again, file.cluster + 1);

    // After an initialisation of another card the walk starts at its start.
    swap_to(1);
    const uint16_t expected = first_free_on_image(1);
    EXPECT_LT(expected, high);
    EXPECT_EQ(fat16_append_clusters(fs, 0, 1), expected);
    EXPECT_EQ(fat16_append_clusters(fs, 0, 1), expected + 1);
}

}  // namespace
