// The command line of wayfarix-fetch: one table of options (name, value,
// help, what it sets), from which both the parser and the usage text come.
// A new option is a new row.
#pragma once

#include <string>
#include <vector>

namespace fetch {

struct Options {
    std::string port;
    bool list = false;
    std::string out = ".";
    bool gpx = false;
    bool verify = false;
    bool delete_after = false;
    bool stay = false;  // leave the logger at its menus instead of resetting it
    int timeout_s = 10;
    int wait_s = 10;  // a reset logger starts up silently for a few seconds
    std::vector<std::string> names;
};

// false with *error for a command line the tool cannot run.
bool parse_options(int argc, char** argv, Options* o, std::string* error);
// The short form of the command line, for errors.
std::string usage_lines();
// The whole --help text.
std::string help_text();

}  // namespace fetch
