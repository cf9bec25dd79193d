// The date of a downloaded log: the time of its last fix, from its own RMC
// sentences, given to the stored file as its modification time.
#pragma once

#include <string>

namespace fetch {

// true with *seconds since 1970 (UTC) of the last RMC sentence in the file
// that has a fix (status A), a good checksum, a time and a date.
bool last_fix_time(const std::string& path, long long* seconds);
// The time of a fix in an RMC sentence ("$GPRMC,...*hh", any talker), or
// false for a sentence without a fix, time or date.
bool rmc_fix_time(const std::string& sentence, long long* seconds);
bool set_modified(const std::string& path, long long seconds);

}  // namespace fetch
