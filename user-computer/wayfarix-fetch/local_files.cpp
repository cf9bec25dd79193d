/*
 * Receives a download under a temporary name and then decides which name it keeps in the output
 * folder. PartFile takes the bytes and forces them to the disk in close(); keep_download compares
 * the result with the copies already there and renames or removes it. The part file must be closed
 * before keep_download, which opens it again by its path. The plain name and its numbered variants
 * form one series, searched in the same order by find_same_size and keep_download, and the first
 * missing numbered name ends it.
 */
#include "local_files.h"

#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

namespace fetch {

namespace {

// Any failure of stat counts as absent, so a dangling symbolic link does not exist here.
bool exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// This covers what the system already holds; bytes still in the stdio buffer need fflush first, as
// PartFile::close does.
bool flush_to_disk(std::FILE* f)
{
#ifdef _WIN32
    return _commit(_fileno(f)) == 0;
#else
    return fsync(fileno(f)) == 0;
#endif
}

int make_one_dir(const std::string& path)
{
#ifdef _WIN32
    return _mkdir(path.c_str());
#else
    return mkdir(path.c_str(), 0777);
#endif
}

bool writable_dir(const std::string& dir)
{
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != S_IFDIR)
        return false;
#ifdef _WIN32
    return _access(dir.c_str(), 2) == 0;
#else
    return access(dir.c_str(), W_OK) == 0;
#endif
}

// Renames `from` to `to`, replacing what `to` holds.
bool replace_file(const std::string& from, const std::string& to)
{
#ifdef _WIN32
    // The C runtime's rename on Windows refuses a target that exists, hence the system call with
    // its replace flag.
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return rename(from.c_str(), to.c_str()) == 0;
#endif
}

// Compares the two files byte for byte over the first file's length, or
// over both (whole); true when they agree.
bool compare_files(const std::string& a, const std::string& b, bool whole)
{
    std::FILE* fa = std::fopen(a.c_str(), "rb");
    std::FILE* fb = std::fopen(b.c_str(), "rb");
    bool same = fa != nullptr && fb != nullptr;
    while (same) {
        // Static, to keep 128 KiB off the stack; two threads must therefore not compare at the
        // same time.
        static char ba[65536], bb[65536];
        const size_t na = std::fread(ba, 1, sizeof ba, fa);
        const size_t nb = std::fread(bb, 1, sizeof bb, fb);
        // With a of 70000 bytes and b of 100000, the second round reads 4464 and 34464: unequal
        // when whole, but a prefix so far, and the next round's na of 0 ends the loop with true.
        // The size test comes first so that memcmp never looks past what b delivered. An empty a
        // is a prefix of any readable b.
        if ((whole ? na != nb : na > nb) || std::memcmp(ba, bb, na) != 0)
            same = false;
        else if (na == 0)
            break;
    }
    if (fa != nullptr)
        std::fclose(fa);
    if (fb != nullptr)
        std::fclose(fb);
    return same;
}

}  // namespace

// Closes a file that close() was not called for, without forcing it to the disk; the part file
// itself stays in the folder.
PartFile::~PartFile()
{
    if (f_ != nullptr)
        std::fclose(f_);
}

// An existing file at the path is emptied. A file opened earlier must be closed first, because f_
// is overwritten.
bool PartFile::open(const std::string& path, std::string* error)
{
    path_ = path;
    bytes_ = 0;
    failed_ = false;
    f_ = std::fopen(path.c_str(), "wb");
    if (f_ == nullptr) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool PartFile::write(const char* data, size_t n)
{
    if (f_ == nullptr || failed_)
        return false;
    // After one short write all later ones are refused until the next open, so bytes_ counts the
    // chunks accepted whole and no data follows a hole.
    if (std::fwrite(data, 1, n, f_) != n) {
        failed_ = true;
        return false;
    }
    bytes_ += n;
    return true;
}

bool PartFile::close(std::string* error)
{
    if (f_ == nullptr)
        return !failed_;
    // fflush has to come before flush_to_disk, which does not see the stdio buffer. errno is saved
    // before fclose can change it, and fclose runs even after a failure so that the handle is
    // released.
    bool ok = !failed_ && std::fflush(f_) == 0 && flush_to_disk(f_);
    const int e = errno;
    ok = std::fclose(f_) == 0 && ok;
    f_ = nullptr;
    if (!ok)
        *error = "cannot write " + path_ + ": " + std::strerror(e);
    return ok;
}

// Makes each missing level in turn: "a/b/c" tries "a", "a/b" and "a/b/c". A leading slash gives an
// empty first part, which is skipped.
bool make_dir(const std::string& dir, std::string* error)
{
    std::string sofar;
    size_t from = 0;
    while (from <= dir.size()) {
        size_t at = dir.find('/', from);
        if (at == std::string::npos)
            at = dir.size();
        sofar = dir.substr(0, at);
        from = at + 1;
        if (sofar.empty() || exists(sofar))
            continue;
        // EEXIST is accepted because something else may make the folder between the test and this
        // call; the check after the loop decides whether the result is usable.
        if (make_one_dir(sofar) != 0 && errno != EEXIST) {
            *error = "cannot make the folder " + sofar + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!writable_dir(dir)) {
        *error = "cannot write into the folder " + dir;
        return false;
    }
    return true;
}

std::string join(const std::string& dir, const std::string& name)
{
    if (dir.empty() || dir == ".")
        return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string numbered_name(const std::string& name, int n)
{
    // The last dot counts, so "a.tar.gz" with 2 becomes "a.tar-2.gz". A dot in first place starts
    // a hidden name, not an extension: ".notes" becomes ".notes-2".
    const size_t dot = name.rfind('.');
    const std::string tag = "-" + std::to_string(n);
    if (dot == std::string::npos || dot == 0)
        return name + tag;
    return name.substr(0, dot) + tag + name.substr(dot);
}

std::string gpx_name(const std::string& name)
{
    const size_t dot = name.rfind('.');
    return (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + ".gpx";
}

bool same_content(const std::string& a, const std::string& b)
{
    return compare_files(a, b, true);
}

bool is_prefix_of(const std::string& a, const std::string& b)
{
    return compare_files(a, b, false);
}

bool find_same_size(const std::string& dir, const std::string& name, uint64_t size, std::string* found)
{
    // Goes through the plain name, then -1, -2 and so on. A missing plain name does not end the
    // search, a missing numbered one does. Sizes alone are compared, not contents.
    for (int n = 0;; ++n) {
        const std::string candidate = n == 0 ? name : numbered_name(name, n);
        struct stat st {};
        if (stat(join(dir, candidate).c_str(), &st) != 0) {
            if (n > 0)
                return false;
            continue;
        }
        if ((st.st_mode & S_IFMT) == S_IFREG && static_cast<uint64_t>(st.st_size) == size) {
            *found = candidate;
            return true;
        }
    }
}

bool keep_download(const std::string& dir, const std::string& name, const std::string& part, Kept* how,
                   std::string* stored_as, std::string* error)
{
    std::string free_name;
    // free_name keeps the first gap: with LOG0.txt missing, LOG0-1.txt different and LOG0-2.txt
    // missing, it is LOG0.txt. It is set whenever the loop breaks, as the gap that ends the search
    // fills it if nothing did before.
    for (int n = 0;; ++n) {
        const std::string candidate = n == 0 ? name : numbered_name(name, n);
        const std::string path = join(dir, candidate);
        if (!exists(path)) {
            if (free_name.empty())
                free_name = candidate;
            // Numbered names are taken in turn; the first gap ends the search.
            if (n > 0)
                break;
            continue;
        }
        if (same_content(path, part)) {
            std::remove(part.c_str());
            *how = Kept::same;
            *stored_as = candidate;
            return true;
        }
    }
    // A log being written grows: the older copy is its beginning.
    const std::string first = join(dir, name);
    // Equal copies have been dealt with above, so a match here is a shorter beginning and
    // replacing it loses no bytes. Just the plain name is tested; numbered copies stay as they
    // are.
    if (exists(first) && is_prefix_of(first, part)) {
        if (!replace_file(part, first)) {
            *error = "cannot rename " + part + ": " + std::strerror(errno);
            return false;
        }
        *how = Kept::grown;
        *stored_as = name;
        return true;
    }
    if (!replace_file(part, join(dir, free_name))) {
        *error = "cannot rename " + part + ": " + std::strerror(errno);
        return false;
    }
    *how = free_name == name ? Kept::stored : Kept::new_name;
    *stored_as = free_name;
    return true;
}

}  // namespace fetch
