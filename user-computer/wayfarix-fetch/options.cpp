/*
 * Turns argv into an Options value and builds the usage and help texts from the rows of a constant
 * table. parse_options matches each argument that looks like an option to a row through find, lets
 * the row's apply function set the fields, and collects the rest as the port and the file names.
 * Whether the options go together with --list is judged only after the last argument, so --list
 * may stand anywhere on the line.
 */
#include "options.h"

#include <cstdlib>

namespace fetch {

namespace {

// What an option does with its value ("" for a flag); false with *error.
using Apply = bool (*)(Options* o, const std::string& value, std::string* error);

struct Option {
    const char* name;
    const char* value;  // the value's name in the help; nullptr: a flag
    const char* help;   // lines after the first start with '\n'
    bool with_list;     // allowed together with --list
    Apply apply;
};

// strtol leaves end at the first character it cannot use, so "10s" is refused at the s. A number
// too big for long comes back as LONG_MAX or LONG_MIN and fails the range test, which also keeps
// the cast to int lossless.
bool seconds(const char* name, const std::string& v, int* out, std::string* error)
{
    char* end = nullptr;
    const long t = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || t < 1 || t > 3600) {
        *error = std::string(name) + ": expected 1 to 3600 seconds, not \"" + v + "\"";
        return false;
    }
    *out = static_cast<int>(t);
    return true;
}

// A flag's apply returns the value of its assignment, true, which doubles as its report of
// success. The help lists the rows in this order.
const Option kOptions[] = {
    {"--list", nullptr, "print the names of the files on the card", true,
     [](Options* o, const std::string&, std::string*) { return o->list = true; }},
    {"--out", "DIR", "store the files in DIR (default: the current folder)", false,
     [](Options* o, const std::string& v, std::string* e) {
         if (v.empty()) {
             *e = "--out needs a folder";
             return false;
         }
         o->out = v;
         return true;
     }},
    {"--gpx", nullptr, "also turn each log into GPX with gpsbabel (NAME.gpx)", false,
     [](Options* o, const std::string&, std::string*) { return o->gpx = true; }},
    {"--verify", nullptr, "read each file twice; keep it only if both reads agree", false,
     [](Options* o, const std::string&, std::string*) { return o->verify = true; }},
    {"--delete-after", nullptr,
     "delete each file on the logger once it is safely on disk\n"
     "(never GLOGCON.TXT, the logger's settings)",
     false, [](Options* o, const std::string&, std::string*) { return o->delete_after = true; }},
    {"--stay", nullptr,
     "leave the logger at its menus afterwards (default: it is reset\n"
     "and logs again)",
     true, [](Options* o, const std::string&, std::string*) { return o->stay = true; }},
    {"--timeout", "SEC", "silence in the middle of a file that counts as a lost link (default 10)", true,
     [](Options* o, const std::string& v, std::string* e) { return seconds("--timeout", v, &o->timeout_s, e); }},
    {"--wait", "SEC",
     "how long to wait for the logger's menu when the port opens (default 10:\n"
     "a logger just reset takes a few seconds to start)",
     true, [](Options* o, const std::string& v, std::string* e) { return seconds("--wait", v, &o->wait_s, e); }},
};

const Option* find(const std::string& arg, std::string* value, bool* inline_value)
{
    for (const Option& opt : kOptions) {
        const std::string name = opt.name;
        if (arg == name) {
            *inline_value = false;
            return &opt;
        }
        // The = belongs to the prefix, so --output does not match --out. For --out=logs the value
        // starts at index 6 and is logs; --out= gives an empty value that still counts as inline.
        // A flag written with a value, such as --gpx=1, matches no row.
        if (opt.value != nullptr && arg.rfind(name + "=", 0) == 0) {
            *value = arg.substr(name.size() + 1);
            *inline_value = true;
            return &opt;
        }
    }
    return nullptr;
}

}  // namespace

bool parse_options(int argc, char** argv, Options* o, std::string* error)
{
    bool options_done = false;
    std::vector<std::string> plain;
    std::vector<const Option*> given;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (options_done || a.empty() || a[0] != '-' || a == "-") {
            plain.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        std::string value;
        bool inline_value = false;
        const Option* opt = find(a, &value, &inline_value);
        if (opt == nullptr) {
            *error = "unknown option " + a;
            return false;
        }
        if (opt->value != nullptr && !inline_value) {
            if (i + 1 >= argc) {
                *error = std::string(opt->name) + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like: --out --gpx names a folder called
            // --gpx and sets no flag.
            value = argv[++i];
        }
        if (!opt->apply(o, value, error))
            return false;
        given.push_back(opt);
    }
    if (plain.empty()) {
        *error = "no PORT given";
        return false;
    }
    o->port = plain[0];
    o->names.assign(plain.begin() + 1, plain.end());
    // PORT --timeout 5 --list passes, since both rows have with_list set; adding --verify or a
    // file name makes alone false.
    if (o->list) {
        bool alone = o->names.empty();
        for (const Option* opt : given)
            alone = alone && opt->with_list;
        if (!alone) {
            *error = "--list takes no file names and no option that stores or deletes";
            return false;
        }
    }
    return true;
}

std::string usage_lines()
{
    std::string with_list, without;
    for (const Option& opt : kOptions) {
        // Only flags are collected here. --list and --out are spelled out in the text below, and
        // --timeout and --wait appear only in the full help, so a new option with a value does not
        // reach the usage lines by itself.
        if (opt.value != nullptr || std::string(opt.name) == "--list")
            continue;
        (opt.with_list ? with_list : without) += std::string(" [") + opt.name + "]";
    }
    return "usage: wayfarix-fetch PORT --list" + with_list +
           "\n"
           "       wayfarix-fetch PORT [--out DIR]" +
           without + with_list + " [NAME...]\n";
}

std::string help_text()
{
    constexpr size_t kHelpColumn = 19;
    std::string t = usage_lines() + "\n"
                                    "Copies files off a Wayfarix GPS logger over its serial console (115200 baud):\n"
                                    "the named files, or every file on the card.\n"
                                    "\n";
    for (const Option& opt : kOptions) {
        std::string head = std::string("  ") + opt.name;
        if (opt.value != nullptr)
            head += std::string(" ") + opt.value;
        // Pads to the help column but keeps at least one space after a long name: "  --out DIR"
        // grows from 11 to 19 characters, while a head of 20 would become 21 instead of being cut.
        head.resize(kHelpColumn > head.size() + 1 ? kHelpColumn : head.size() + 1, ' ');
        t += head;
        for (const char* p = opt.help; *p != '\0'; ++p) {
            t += *p;
            if (*p == '\n')
                t += std::string(kHelpColumn, ' ');
        }
        t += '\n';
    }
    return t;
}

}  // namespace fetch
