// Turning a downloaded NMEA log into GPX with gpsbabel, when it is
// installed.
#pragma once

#include <string>

namespace fetch {

// The full path of `program` on PATH, or "".
std::string find_on_path(const std::string& program);
// What to type to install gpsbabel, for the message when it is missing.
std::string gpsbabel_install_hint();
// Runs `gpsbabel -i nmea -f IN -o gpx -F OUT`; the number of track points
// in OUT, or -1 with *error.
long convert_to_gpx(const std::string& gpsbabel, const std::string& in, const std::string& out, std::string* error);

}  // namespace fetch
