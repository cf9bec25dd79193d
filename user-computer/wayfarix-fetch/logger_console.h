// Driving the logger's file manager over its console: wait for each menu
// or prompt to be printed in full (the logger throws away keys that arrive
// while it prints), then type.
//
// The file manager is known by its title and its prompts, which stay when
// the menu gains options; a menu counts as printed once its title came and
// the logger fell quiet. The tool uses the keys the menu does not print for
// it (app/menu_text.h): the listing for tools, with each entry's size, 8.3
// name and whole long name, and the read for tools, which sends exactly the
// file's bytes behind their count. Files are named to the logger by their
// 8.3 name, which opens exactly that file. Deleting uses the menu's own
// "3" with that name: "\r\nDone.\r\n" or "\r\nFailed.\r\n", then the menu.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "serial_port.h"

namespace fetch {

enum class Status {
    ok,
    no_answer,    // nothing answers on the port
    not_logger,   // something answers, but not the logger's menus
    busy,         // the logger waits for typed text a person began
    link_lost,    // the other side hung up or went silent
    cannot_open,  // the logger could not open the file
    read_error,   // the logger reported a card read error in the file
    protocol,     // an answer the logger never gives
    interrupted,  // the user stopped the program
};

struct Timing {
    int first_menu_ms = 10000;   // for the menu when the port opens (a logger starting up is silent)
    int first_answer_ms = 2000;  // for the answer to a space
    int quiet_ms = 250;          // silence after a menu that means the logger waits for a key
    int lost_ms = 10000;         // silence in the middle of an answer that means the link is gone
};

// A file or directory in the card's root, as the listing for tools gives it.
struct CardEntry {
    bool directory = false;
    uint64_t size = 0;
    std::string short_name;  // opens exactly this entry
    std::string name;        // the whole long name
};

class LoggerConsole {
public:
    // Bytes of a file's content, in order; false stops the download.
    using Sink = std::function<bool(const char* data, size_t n)>;
    // Bytes of the file received so far.
    using Progress = std::function<void(uint64_t received)>;

    LoggerConsole(SerialPort& port, Timing timing, const volatile std::sig_atomic_t* interrupted);

    // Brings the logger to its file manager menu, waiting for a key.
    Status connect();
    Status list(std::vector<CardEntry>* entries);
    // The file's bytes, exactly as many as *size says (the size the logger
    // gave for it).
    Status read_file(const CardEntry& file, const Sink& sink, const Progress& progress, uint64_t* size);
    // *deleted: the logger answered "Done." (false: "Failed.").
    Status delete_file(const CardEntry& file, bool* deleted);
    // The file manager's "9": the logger resets and, with the link gone,
    // logs again.
    Status reset();

    // What went wrong, or what was done to reach the menu, in words.
    const std::string& message() const { return message_; }

private:
    enum class Got { data, quiet, hang_up, interrupted };
    Got receive(int wait_ms);
    Status collect(int first_ms, int max_ms);
    Status wait_tail(const std::string& tail, int silence_ms);
    Status wait_text(const std::string& text, int silence_ms, size_t* at);
    Status wait_menu();
    Status send(const std::string& keys);
    Status type_name(const std::string& name);
    Status leave_settings();
    Status answer_to_space(std::string* reply);
    Status fail(Status s, const std::string& message);

    SerialPort& port_;
    Timing timing_;
    const volatile std::sig_atomic_t* interrupted_;
    std::string in_;  // received and not yet taken
    std::string message_;
};

// A few bytes of an answer, printable, for messages.
std::string excerpt(const std::string& bytes, size_t max = 100);

}  // namespace fetch
