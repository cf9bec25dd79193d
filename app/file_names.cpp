// Calls only the storage layers' directory reading (entries, their 8.3
// slot, the slots of their run) through the root directory's handle.
#include "app/file_names.h"

#include <cstddef>
#include <cstring>

namespace {

// The entry keeps whole slots' worth of its long name; a name it holds
// that is shorter than that is the whole name.
constexpr size_t entry_keeps = lfn_chars_per_slot * ((fat16_long_name_size - 1) / lfn_chars_per_slot);

// The 8.3 name of the entry fat16_read_dir gave last, as a PC prints it.
void short_name_text(char* out)
{
    const uint8_t* raw = fat16_read_short_name;
    uint8_t n = 0;
    for (uint8_t i = 0; i < dir_name_length && raw[dir_name + i] != ' '; ++i)
        out[n++] = static_cast<char>(raw[dir_name + i]);
    // A name that starts with 0xE5 is stored with 0x05: 0xE5 marks a free slot.
    if (n != 0 && raw[dir_name] == 0x05)
        out[0] = static_cast<char>(slot_deleted);
    if (raw[dir_extension] != ' ') {
        out[n++] = '.';
        for (uint8_t i = 0; i < dir_extension_length && raw[dir_extension + i] != ' '; ++i)
            out[n++] = static_cast<char>(raw[dir_extension + i]);
    }
    out[n] = 0;
}

uint8_t next_entry()
{
    do {
        if (!fat16_read_dir(dd, &dir_entry))
            return 0;
    } while (dir_entry.attributes & attr_volume_label);
    return 1;
}

// The characters of the long-name slots of dir_entry's run, read again from
// the card, in place by their ordinal (low bytes of the UCS-2 characters).
// The slots are read where they lie one after the other up to the 8.3 slot;
// a run that is not in one piece (it crosses into the directory's next
// cluster) keeps the name as the entry holds it.
void whole_name_of_entry(char* name)
{
    std::memset(name, 0, whole_name_size);
    const uint8_t long_slots = dir_entry.entry_slots > 0 ? static_cast<uint8_t>(dir_entry.entry_slots - 1) : 0;
    const card_place first = dir_entry.entry_place;
    const bool in_one_piece = first.block != 0 && card_place_equal(dir_entry.short_place,
                                                                   card_place_after(first, long_slots * dir_slot_size));
    for (uint8_t k = 0; in_one_piece && k < long_slots; ++k) {
        const card_place at = card_place_after(first, k * dir_slot_size);
        uint8_t slot[dir_slot_size];
        if (!fs->partition->device_read(at.block, at.at, slot, dir_slot_size) || slot[dir_attributes] != attr_long_name)
            break;
        const uint8_t ordinal = slot[lfn_sequence] & lfn_ordinal_mask;
        if (ordinal < 1 || lfn_chars_per_slot * ordinal >= whole_name_size)
            continue;
        char* to = name + lfn_chars_per_slot * (ordinal - 1);
        for (uint8_t i = 0; i < lfn_chars_per_slot; ++i) {
            const uint8_t c = slot[lfn_char_offsets[i]];
            to[i] = static_cast<char>(c == 0xFF ? 0 : c);  // 0xFFFF pads the last slot
        }
    }
    // A run that does not give back the name the entry holds (damaged, or
    // no long name at all) leaves the name as the entry has it.
    const size_t kept = std::strlen(dir_entry.long_name);
    if (std::strncmp(name, dir_entry.long_name, kept) != 0 || (kept < entry_keeps && name[kept] != 0))
        std::strcpy(name, dir_entry.long_name);
}

}  // namespace

uint8_t find_root_entry(const char* name)
{
    fat16_reset_dir(dd);
    char short_name[short_name_size];
    while (next_entry()) {
        short_name_text(short_name);
        if (fat16_names_equal(dir_entry.long_name, name, SIZE_MAX) || fat16_names_equal(short_name, name, SIZE_MAX)) {
            fat16_reset_dir(dd);
            return 1;
        }
    }
    return 0;
}

uint8_t next_root_entry(char* whole_name, char* short_name)
{
    if (!next_entry())
        return 0;
    if (short_name != nullptr)
        short_name_text(short_name);
    if (whole_name != nullptr)
        whole_name_of_entry(whole_name);
    return 1;
}
