// The menus' texts as the logger prints them on the console, and what the
// file manager answers to the keys its menu does not print, which are for
// programs on the user's computer. Only texts and keys live here (no
// firmware code), so tools that talk to the logger can include them, and
// the tests read them (tools/firmware_texts.py takes every constexpr
// function here that returns string literals, by its name).
#pragma once

// The menu's first line; it stays when options are added, so tools know
// the file manager by it (and by the prompts below) rather than by the
// whole menu.
constexpr const char* file_manager_title()
{
    return "\r\nWayfarix File Manager and Diagnostics\r\n";
}

constexpr const char* read_prompt()
{
    return "\r\nEnter the name of the file you wish to read: ";
}

constexpr const char* delete_prompt()
{
    return "\r\nEnter the name of the file you wish to delete: ";
}

// What "9" prints before the logger resets.
constexpr const char* reset_text()
{
    return "\r\nResetting...\r\n";
}

// The listing for tools (key tool_list_key): tool_list_begin(), then one
// line per file or directory of the root, volume label left out:
//   "f SIZE SHORT LONG\r\n"   ('d' for a directory)
// SIZE in decimal, SHORT the 8.3 name ("HOLIDA~1.JPG"), which opens exactly
// that entry, LONG the whole long name (up to 255 characters, spaces and
// all, to the line's end); then tool_list_end() and the menu.
constexpr char tool_list_key = 'l';
constexpr const char* tool_list_begin()
{
    return "\r\nfiles:\r\n";
}
constexpr const char* tool_list_end()
{
    return "end of files\r\n";
}

// The read for tools (key tool_read_key): tool_read_prompt(), the name as
// typed, echoed, up to CR; then "\r\nsize SIZE\r\n" and exactly SIZE bytes,
// zero bytes too (zeros in place of what the card could not give), then
// tool_read_ok() or tool_read_failed(), and the menu. A name that opens
// nothing gives tool_no_file() and the menu.
constexpr char tool_read_key = 'r';
constexpr const char* tool_read_prompt()
{
    return "\r\nname: ";
}
constexpr const char* tool_read_size()
{
    return "\r\nsize ";
}
constexpr const char* tool_read_ok()
{
    return "\r\nread ok\r\n";
}
constexpr const char* tool_read_failed()
{
    return "\r\nread failed\r\n";
}
constexpr const char* tool_no_file()
{
    return "\r\nno such file\r\n";
}

// A function rather than an array, so that the text stays a plain string
// literal in the image, merged and placed as the other console texts are.
constexpr const char* file_manager_menu_text()
{
    return "\r\nWayfarix File Manager and Diagnostics\r\n"
           "========================================\r\n"
           "1) Read directory\r\n"
           "2) Read file\r\n"
           "3) Delete file\r\n"
           "4) Format SD card\r\n"
           "5) Listen to GPS (press ^s to stop)\r\n"
           "6) Create a test log file\r\n"
           "7) Change settings in the config file\r\n"
           "9) Exit menu and reset Wayfarix\r\n";
}

// The settings menu: its title, then per setting (app/settings_table.h) its
// key, the change text, its menu name, the currently text and its value as
// the file holds it, a line end; then its last line.
constexpr const char* settings_menu_title_text()
{
    return "\r\n"
           "\r\nWayfarix Settings Menu\r\n"
           "========================================\r\n";
}

constexpr const char* settings_menu_change_text()
{
    return ") Change ";
}

constexpr const char* settings_menu_currently_text()
{
    return ", currently ";
}

constexpr const char* settings_menu_return_text()
{
    return "9) Return to main menu\r\n";
}

// The Log What sub-menu's first line; an "on" or "off" line per sentence
// type follows, then "9) Quit".
constexpr const char* log_what_menu_text()
{
    return "\r\n"
           "\r\nPress the number of the sentence you wish to activate/de-activate\r\n";
}

constexpr const char* log_what_quit_text()
{
    return "9) Quit\r\n ";
}

constexpr const char* time_prompt_text()
{
    return "\r\n"
           "Enter your new time in the format \r\n"
           "\"HH:MM:SS\""
           " (we'll put the colons in for you)\r\n>";
}

constexpr const char* holdoff_prompt_text()
{
    return "\r\n"
           "Enter your new Holdoff, 1 to 99, followed by <enter>\r\n>";
}

constexpr const char* saving_settings_text()
{
    return "\r\n\r\n"
           "Saving new config file, returning to main menu...\r\n\r\n";
}
