// Start-up and the main control flow.
#pragma once

constexpr int title_size = 11;  // "LOG254.txt" and its NUL
constexpr int max_log_number = 254;

// The name of the log file created at start-up.
extern char title[title_size];

// Looks for the first free name LOG0.txt..LOG254.txt and leaves it in
// title. Returns 1 when it found one, 0 when every one of them exists
// already, -1 when the root directory could not be read. The same listing
// sets *update_seen when the root holds the update file WAYFARIX.BIN.
int choose_log_name(bool* update_seen);
