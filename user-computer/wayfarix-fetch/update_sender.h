// Firmware update files on the user's computer: what the logger's updater
// would refuse, checked before anything is sent.
#pragma once

#include <string>

namespace fetch {

// "" for an update file the updater takes (its header names this logger's
// chip and layout, its length is the file's, its CRC-32 is good); otherwise
// why it is refused.
std::string update_refusal(const std::string& image);
// "1.2.3" of a file that passed update_refusal.
std::string update_version(const std::string& image);

}  // namespace fetch
