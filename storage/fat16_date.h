// The dates of directory entries: the FAT date and time encodings, the
// date and time fields of an 8.3 slot, and the stamp that dates the entries
// written. The layers of directory reading and entry writing include it
// after their fat16_dir.h (whose entry carries create_date and create_time).
#pragma once

#include <cstdint>

#include "storage/le.h"

constexpr uint8_t dir_create_time = 14;
constexpr uint8_t dir_create_date = 16;
constexpr uint8_t dir_access_date = 18;
constexpr uint8_t dir_write_time = 22;
constexpr uint8_t dir_write_date = 24;

// A FAT date (years from 1980, month, day) and time (two-second steps).
constexpr uint16_t fat16_date(uint16_t year, uint8_t month, uint8_t day)
{
    return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
}
constexpr uint16_t fat16_time(uint8_t hour, uint8_t minute, uint8_t second)
{
    return static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);
}
// 1980-01-01 00:00, the smallest valid FAT date and time: not known yet.
constexpr uint16_t fat16_unknown_date = fat16_date(1980, 1, 1);
constexpr uint16_t fat16_unknown_time = 0;

// The date and time written into directory entries, the unknown date until
// the caller sets them: an entry made takes them as its creation and
// modification time, every rewrite as its modification time (and as its
// creation time, when that was not known at its making).
extern uint16_t fat16_stamp_date;
extern uint16_t fat16_stamp_time;

// An entry being made: created now.
template <typename Entry>
void fat16_date_new_entry(Entry* dir_entry)
{
    dir_entry->create_date = fat16_stamp_date;
    dir_entry->create_time = fat16_stamp_time;
}

// An entry being written: a creation not dated at its making takes the stamp.
template <typename Entry>
void fat16_date_rewritten_entry(Entry* dir_entry)
{
    if (dir_entry->create_date == fat16_unknown_date && dir_entry->create_time == fat16_unknown_time)
        fat16_date_new_entry(dir_entry);
}

// The entry's creation date and time, and the stamp as its last
// modification and last access, into its 8.3 slot.
template <typename Entry>
void fat16_store_dates(const Entry* dir_entry, uint8_t* slot)
{
    le16_store(slot + dir_create_time, dir_entry->create_time);
    le16_store(slot + dir_create_date, dir_entry->create_date);
    le16_store(slot + dir_access_date, fat16_stamp_date);
    le16_store(slot + dir_write_time, fat16_stamp_time);
    le16_store(slot + dir_write_date, fat16_stamp_date);
}

// The creation date and time of an 8.3 slot read from the card.
template <typename Entry>
void fat16_load_dates(Entry* dir_entry, const uint8_t* slot)
{
    dir_entry->create_date = le16_load(slot + dir_create_date);
    dir_entry->create_time = le16_load(slot + dir_create_time);
}
