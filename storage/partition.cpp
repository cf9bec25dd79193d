// Partition table: opens one entry of the master boot record (or the whole
// device) and hands up a partition_struct with the device functions.
#include "storage/partition.h"

#include <cstdlib>

#include "storage/le.h"

partition_struct* partition_open(device_read_t device_read, device_read_interval_t device_read_interval,
                                 device_write_t device_write, int8_t index0)
{
    if (device_read == nullptr || device_read_interval == nullptr || index0 > 3)
        return nullptr;

    uint8_t entry[mbr_entry_size];
    if (index0 >= 0) {
        if (!device_read(0,
                         static_cast<uint16_t>(mbr_entry_table_offset + mbr_entry_size * static_cast<uint32_t>(index0)),
                         entry, mbr_entry_size))
            return nullptr;
        if (entry[mbr_entry_type] == 0)
            return nullptr;
    }

    partition_struct* partition = static_cast<partition_struct*>(malloc(sizeof(partition_struct)));
    if (partition == nullptr)
        return nullptr;
    *partition = partition_struct{};
    partition->device_read = device_read;
    partition->device_read_interval = device_read_interval;
    partition->device_write = device_write;

    if (index0 >= 0) {
        partition->type = entry[mbr_entry_type];
        partition->offset = le32_load(entry + mbr_entry_first_sector);
        partition->length = le32_load(entry + mbr_entry_sector_count);
    } else {
        partition->type = partition_type_none;
    }
    return partition;
}

uint8_t partition_close(partition_struct* partition)
{
    if (partition == nullptr)
        return 0;
    // Releases the handle alone; nothing is written to the device.
    free(partition);
    return 1;
}
