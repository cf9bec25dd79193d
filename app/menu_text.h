// The file manager menu as the logger prints it on the console. Only the
// text lives here (no firmware code), so tools on the user's computer that
// talk to the logger can include it and wait for exactly this text.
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
