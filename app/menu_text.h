// The menus' texts as the logger prints them on the console. Only the text
// lives here (no firmware code), so tools on the user's computer that talk
// to the logger can include it and wait for exactly this text, and the
// tests read it (tools/firmware_texts.py takes every function of this form).
#pragma once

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
