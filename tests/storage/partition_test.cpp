// Partition table entries over the memory device.
#include <gtest/gtest.h>

#include <cstring>

#include "card_fixture.h"
#include "storage/partition.h"

using namespace storage_test;

namespace {

// Runs partition_open over a memory device and checks the fields it fills in, the entries it
// refuses and how often it reads. A table case copies its raw entry, if the index is 0 to 3, into
// a zeroed block, opens it through a counting read function and closes the result. Two separate
// tests cover null read functions and a device too short to hold the table.
int reads = 0;
uint8_t counting_read(card_block block, uint16_t at, uint8_t* buffer, uint16_t length)
{
    ++reads;
    return mem_read(block, at, buffer, length);
}

struct PartitionCase {
    const char* name;
    int8_t index0;
    std::vector<uint8_t> entry;  // written at 446 + 16 * index0 (index 0..3)
    bool with_write;
    bool opens;
    uint8_t type;
    uint32_t offset;
    uint32_t length;
    int device_reads;
};

class PartitionOpen : public ::testing::TestWithParam<PartitionCase> {};

TEST_P(PartitionOpen, Entry)
{
    const PartitionCase& c = GetParam();
    // Bytes 510 and 511 stay zero and entries still have to open, so partition_open is not
    // expected to ask for the 0x55 0xAA signature.
    mem.assign(512, 0);
    if (c.index0 >= 0 && c.index0 <= 3)
        memcpy(mem.data() + 446 + 16 * c.index0, c.entry.data(), c.entry.size());
    // The counter is shared by all cases and must restart just before the call it measures.
    reads = 0;
    partition_struct* p =
        partition_open(counting_read, mem_read_interval, c.with_write ? mem_write : nullptr, c.index0);
    EXPECT_EQ(reads, c.device_reads);
    ASSERT_EQ(p != nullptr, c.opens);
    if (p != nullptr) {
        EXPECT_EQ(p->type, c.type);
        EXPECT_EQ(p->offset, c.offset);
        EXPECT_EQ(p->length, c.length);
        EXPECT_EQ(p->device_write, c.with_write ? mem_write : nullptr);
    }
    // Refused cases pass null here, for which partition_close must return 0.
    EXPECT_EQ(partition_close(p), p != nullptr ? 1 : 0);
}

// Byte 4 is the type, 8 to 11 the start and 12 to 15 the length, low byte first: 00 04 00 00 is
// 1024, 00 4C 0F 00 is 1002496.
const std::vector<uint8_t> kFat16Entry = {0x00, 0x00, 0x01, 0x01, 0x06, 0x1F, 0xE0, 0xD3,
                                          0x00, 0x04, 0x00, 0x00, 0x00, 0x4C, 0x0F, 0x00};
const std::vector<uint8_t> kFat32Entry = {0x80, 0x20, 0x21, 0x00, 0x0B, 0xFE, 0xFF, 0xFF,
                                          0x00, 0x08, 0x00, 0x00, 0x00, 0xF8, 0x1D, 0x00};
const std::vector<uint8_t> kEmptyEntry(16, 0);

// Index -1 stands for the whole device: no table read, type 0xFF, offset and length 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartitionOpen,
    ::testing::Values(PartitionCase{"fat16_entry", 0, kFat16Entry, true, true, 6, 1024, 1002496, 1},
                      PartitionCase{"fourth_entry", 3, kFat16Entry, true, true, 6, 1024, 1002496, 1},
                      PartitionCase{"other_type_accepted", 1, kFat32Entry, true, true, 0x0B, 2048, 1964032, 1},
                      PartitionCase{"empty_entry", 0, kEmptyEntry, true, false, 0, 0, 0, 1},
                      PartitionCase{"index_4_reads_nothing", 4, {}, true, false, 0, 0, 0, 0},
                      PartitionCase{"whole_device", -1, {}, true, true, 0xFF, 0, 0, 0},
                      PartitionCase{"read_only_device", 0, kFat16Entry, false, true, 6, 1024, 1002496, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PartitionOpenArgs, NullReadFunctionsRefused)
{
    mem.assign(512, 0);
    EXPECT_EQ(partition_open(nullptr, mem_read_interval, mem_write, 0), nullptr);
    // Index -1 reads no table, yet a missing interval function must still be refused.
    EXPECT_EQ(partition_open(mem_read, nullptr, mem_write, -1), nullptr);
}

TEST(PartitionOpenArgs, FailedReadRefused)
{
    mem.assign(100, 0);  // entry 0 lies beyond the device
    EXPECT_EQ(partition_open(mem_read, mem_read_interval, mem_write, 0), nullptr);
}

}  // namespace
