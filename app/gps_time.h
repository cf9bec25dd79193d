// The receiver's UTC time for the dates of the files the logger writes:
// the time and date of the latest RMC sentence with status A seen in the
// bytes handed here, as the stamp of the directory entries
// (fat16_stamp_date and fat16_stamp_time, storage/fat16_date.h). Until the first such sentence
// the files are dated 1980-01-01 00:00.
#pragma once

#include <cstdint>

// Reads n bytes of the receiver's stream, in the order received; a
// sentence may be cut anywhere between two calls. Only a sentence whose
// checksum matches, with a time and a date that can be, sets the stamp.
// While the time is not known yet, the first such sentence ends the call,
// so that the file being written is created at that time; later calls
// take the latest.
void gps_time_scan(const uint8_t* bytes, uint16_t n);
