/*
 * Finds an executable by walking PATH, then runs it as a child process and waits for it to turn an
 * NMEA log into GPX. The result is judged by the exit status, and the output is then read back
 * whole to count its track points.
 */
#include "gpx.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fetch {

std::string find_on_path(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t from = 0;
    while (from <= dirs.size()) {
        size_t at = dirs.find(':', from);
        if (at == std::string::npos)
            at = dirs.size();
        std::string dir = dirs.substr(from, at - from);
        from = at + 1;
        // An empty PATH entry means the current directory. With "/bin:" the loop's <= lets the
        // second, empty entry be looked at too.
        if (dir.empty())
            dir = ".";
        const std::string candidate = dir + "/" + program;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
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
    const pid_t pid = fork();
    if (pid < 0) {
        *error = "cannot start gpsbabel";
        return -1;
    }
    if (pid == 0) {
        // No shell is involved, so spaces or quotes in the file names need no escaping.
        execl(gpsbabel.c_str(), "gpsbabel", "-i", "nmea", "-f", in.c_str(), "-o", "gpx", "-F", out.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit leaves the parent's copied stdio buffers unflushed,
        // and 127 makes the parent report an error.
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "gpsbabel could not read " + in + " as NMEA";
        return -1;
    }
    std::ifstream f(out);
    std::stringstream text;
    text << f.rdbuf();
    const std::string gpx = text.str();
    long points = 0;
    // The trailing space keeps "<trkpts" or similar from counting.
    for (size_t at = gpx.find("<trkpt "); at != std::string::npos; at = gpx.find("<trkpt ", at + 1))
        ++points;
    return points;
}

}  // namespace fetch
