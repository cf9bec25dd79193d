// Driving the logger's file manager over its console as a person would:
// wait for each menu or prompt to be printed in full (the logger throws
// away keys that arrive while it prints), then type.
//
// What the logger prints, and how each answer is told apart from a file's
// own bytes:
//   "1"  "\r\n\r\n", each name followed by "\n\r", "\r\n\r\n", the menu.
//        Names hold no line ends, so the first "\r\n\r\n" + menu ends it.
//   "2"  the read prompt; each typed character is echoed; after the line
//        end "\r\n\r\n", then the file's bytes (all but its zero bytes) as
//        they are, then "\r\n\r\nEnd.\r\n\r\n" and the menu. A file may hold
//        that very text, so an end is taken only when the end text and the
//        whole menu are followed by silence, and a space typed then is
//        answered by the menu alone (while the logger is still printing the
//        file it throws that space away). When the link held the output
//        back, the menus printed for earlier spaces follow the end and are
//        allowed for. A file that cannot be opened
//        gives "\r\nFailed to open file.\r\n" and the settings menu, which
//        is left with "9" (it saves the settings the logger holds).
//   "3"  the delete prompt, the echoed name, "\r\nDone.\r\n" or
//        "\r\nFailed.\r\n", the menu.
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
    refused,      // the logger refused the firmware image
};

struct Timing {
    int first_menu_ms = 2000;    // for the menu when the port opens
    int first_answer_ms = 2000;  // for the answer to a space
    int quiet_ms = 250;          // silence after a menu that means the logger waits for a key
    int lost_ms = 10000;         // silence in the middle of an answer that means the link is gone
};

// The texts of the file manager, as it prints them.
extern const std::string kMenuText;
extern const std::string kEndText;

class LoggerConsole {
public:
    // Bytes of a file's content, in order; false stops the download.
    using Sink = std::function<bool(const char* data, size_t n)>;
    // Bytes of the file received so far.
    using Progress = std::function<void(uint64_t received)>;

    LoggerConsole(SerialPort& port, Timing timing, const volatile std::sig_atomic_t* interrupted);

    // Brings the logger to its file manager menu, waiting for a key.
    Status connect();
    Status list(std::vector<std::string>* names);
    Status read_file(const std::string& name, const Sink& sink, const Progress& progress);
    // *deleted: the logger answered "Done." (false: "Failed.").
    Status delete_file(const std::string& name, bool* deleted);
    // Sends a firmware image with the update transfer of the file manager's
    // key 'u' (app/update_transfer.h), going on where an earlier transfer of
    // the same image stopped; `progress` gets the bytes the logger holds.
    // ok when the logger took the whole image and resets to install it;
    // refused when it refused the image (update_sender.cpp).
    Status send_update(const std::string& image, const Progress& progress);

    // What went wrong, or what was done to reach the menu, in words.
    const std::string& message() const { return message_; }

private:
    enum class Got { data, quiet, hang_up, interrupted };
    Got receive(int wait_ms);
    Status collect(int first_ms, int max_ms);
    Status wait_tail(const std::string& tail, int silence_ms);
    Status send(const std::string& keys);
    Status type_name(const std::string& name);
    Status leave_settings();
    Status answer_to_space(std::string* reply);
    Status fail(Status s, const std::string& message);
    Status update_frame(char type, uint32_t offset, const std::string& payload, char* code, uint32_t* next);
    Status update_transfer(const std::string& image, const Progress& progress);

    SerialPort& port_;
    Timing timing_;
    const volatile std::sig_atomic_t* interrupted_;
    std::string in_;  // received and not yet taken
    std::string message_;
};

// A few bytes of an answer, printable, for messages.
std::string excerpt(const std::string& bytes, size_t max = 100);

}  // namespace fetch
