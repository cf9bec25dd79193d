// The two console menus on the radio link: the file manager and
// diagnostics menu, and the settings menu.
#pragma once

#include <cstdint>

constexpr int name_entry_max = 50;
// A typed file name; one byte more than the longest entry, so a name is
// always ended by a NUL.
extern char tempbuffer[name_entry_max + 1];

// The file manager. Returns after option 7 (settings), or when a file
// cannot be opened for reading or the test log cannot be created.
void config_menu();

// The settings dialogue; saves the settings to GLOGCON.TXT on option 9.
void change_settings();
