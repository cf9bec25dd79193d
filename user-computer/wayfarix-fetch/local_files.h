// Where downloads go on the user's disk. A file is written under
// "NAME.part" while it arrives and gets its own name only when it is
// complete, so a file in the output folder is always whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace fetch {

class PartFile {
public:
    PartFile() = default;
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    bool open(const std::string& path, std::string* error);
    bool write(const char* data, size_t n);
    // Flushed to the disk and closed.
    bool close(std::string* error);
    const std::string& path() const { return path_; }
    uint64_t bytes() const { return bytes_; }

private:
    std::FILE* f_ = nullptr;
    std::string path_;
    uint64_t bytes_ = 0;
    bool failed_ = false;
};

enum class Kept { stored, same, grown, new_name };

bool make_dir(const std::string& dir, std::string* error);
std::string join(const std::string& dir, const std::string& name);
// "LOG0.txt", 2 -> "LOG0-2.txt"; "notes", 2 -> "notes-2".
std::string numbered_name(const std::string& name, int n);
// The name with its extension replaced by ".gpx".
std::string gpx_name(const std::string& name);
bool same_content(const std::string& a, const std::string& b);
// 1 when the file at `a` holds the first bytes of the one at `b` (or all).
bool is_prefix_of(const std::string& a, const std::string& b);

// true with *found (`name` or one of its numbered names) when `dir` holds a
// file of that name with exactly `size` bytes.
bool find_same_size(const std::string& dir, const std::string& name, uint64_t size, std::string* found);

// Gives the complete download at `part` its place in `dir`: under `name`
// when that is free; nothing (the part file removed) when `name` or one of
// its numbered names already holds the same bytes; in place of `name` when
// that holds the first bytes of the download (a log that grew since); else
// under the first free numbered name. *stored_as: the name it has now.
bool keep_download(const std::string& dir, const std::string& name, const std::string& part, Kept* how,
                   std::string* stored_as, std::string* error);

}  // namespace fetch
