/*
 * Finds a program the way a shell would and uses gpsbabel to turn an NMEA log into a GPX file.
 * convert_to_gpx takes the program's path as its first argument, in the form find_on_path returns
 * it, and hands the work to run_program, which starts a child process and waits for it to end. No
 * shell stands between them on POSIX, so spaces in file names need no escaping there. The exit
 * code is judged first, and the output file is read back for its track points when that code is 0.
 */
#include "gpx.h"

#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace fetch {

namespace {

#ifdef _WIN32
constexpr char kPathSeparator = ';';
const char* const kProgramSuffix = ".exe";
#else
constexpr char kPathSeparator = ':';
const char* const kProgramSuffix = "";
#endif

bool runnable(const std::string& path)
{
    // stat follows symbolic links, so a link to a regular file counts, while a directory is
    // refused even though it may carry the execute bit.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG)
        return false;
#ifdef _WIN32
    return true;
#else
    return access(path.c_str(), X_OK) == 0;
#endif
}

// Runs the program with its arguments and waits; its exit code, or -1.
int run_program(const std::string& program, const std::vector<std::string>& args)
{
#ifdef _WIN32
    // The C runtime joins the arguments into one command line: quote each.
    std::vector<std::string> quoted;
    for (const std::string& a : args)
        quoted.push_back("\"" + a + "\"");
    std::vector<const char*> qargv;
    // The pointers are taken once quoted is complete, since its growth could move the strings they
    // point into.
    for (const std::string& a : quoted)
        qargv.push_back(a.c_str());
    qargv.push_back(nullptr);
    const intptr_t code = _spawnv(_P_WAIT, program.c_str(), qargv.data());
    return code < 0 ? -1 : static_cast<int>(code);
#else
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    // execv returns only when it fails. _exit then ends the child without flushing stdio buffers
    // copied from the parent, and 127 reaches the parent as an ordinary exit code.
    if (pid == 0) {
        execv(program.c_str(), const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    int status = 0;
    // A child ended by a signal has no exit code, so it counts as -1 too.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
#endif
}

}  // namespace

std::string find_on_path(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t from = 0;
    // The comparison includes the end so that an empty last entry is seen: with "/bin:" the second
    // pass starts at 5, the string's size, and takes "", which means the current directory.
    while (from <= dirs.size()) {
        size_t at = dirs.find(kPathSeparator, from);
        if (at == std::string::npos)
            at = dirs.size();
        std::string dir = dirs.substr(from, at - from);
        from = at + 1;
        if (dir.empty())
            dir = ".";
        const std::string candidate = dir + "/" + program + kProgramSuffix;
        if (runnable(candidate))
            return candidate;
    }
    return "";
}

std::string gpsbabel_install_hint()
{
    return "gpsbabel is not installed; install it with \"sudo apt install gpsbabel\" (Debian, Ubuntu), "
           "\"sudo dnf install gpsbabel\" (Fedora) or \"brew install gpsbabel\" (macOS), then run again with --gpx";
}

long convert_to_gpx(const std::string& gpsbabel, const std::string& in, const std::string& out, std::string* error)
{
    const int code = run_program(gpsbabel, {"gpsbabel", "-i", "nmea", "-f", in, "-o", "gpx", "-F", out});
    if (code < 0) {
        *error = "cannot start gpsbabel";
        return -1;
    }
    if (code != 0) {
        *error = "gpsbabel could not read " + in + " as NMEA";
        return -1;
    }
    std::ifstream f(out);
    std::stringstream text;
    text << f.rdbuf();
    const std::string gpx = text.str();
    long points = 0;
    // The trailing space matches an opening tag with attributes and passes over "</trkpt>". An
    // output file that cannot be opened gives an empty text and so 0 points, not an error.
    for (size_t at = gpx.find("<trkpt "); at != std::string::npos; at = gpx.find("<trkpt ", at + 1))
        ++points;
    return points;
}

}  // namespace fetch
