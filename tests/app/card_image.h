// A card image made by the project's card maker (tools/mkcard.sh: an MBR
// with one FAT16 partition, type 0x06, here from sector 63, formatted by
// mkfs.fat with one FAT), files put in and taken out with mtools.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "sim/options.h"

// The firmware mounts the card once per program life and keeps its storage
// handles for good; these tests mount it again on every simulated run, so
// the handles of earlier runs are left behind on purpose.
extern "C" __attribute__((used)) const char* __asan_default_options()
{
    return "detect_leaks=0";
}

namespace apptest {

class CardImage {
public:
    static constexpr unsigned total_sectors = 32768;  // 16 MiB
    static constexpr unsigned first_sector = 63;

    explicit CardImage(const std::string& name)
        // The process id keeps runs of the same test in parallel apart.
        : path_(::testing::TempDir() + "wayfarix_app_" + name + "_" + std::to_string(::getpid()) + ".img")
    {
    }
    ~CardImage() { std::remove(path_.c_str()); }

    const std::string& path() const { return path_; }

    bool make()
    {
        const std::string mkcard = sim::find_mkcard();
        if (mkcard.empty())
            return false;
        return sh("sh " + mkcard + " " + path_ + " " + std::to_string(total_sectors / 2) + "K --start " +
                  std::to_string(first_sector) + " -- -f 1 -h " + std::to_string(first_sector) + " >/dev/null");
    }

    bool put(const std::string& name, const std::string& content)
    {
        const std::string tmp = path_ + ".in";
        {
            std::ofstream f(tmp, std::ios::binary);
            f << content;
        }
        const bool ok = sh("mcopy -o -i " + image() + " " + tmp + " ::" + name);
        std::remove(tmp.c_str());
        return ok;
    }

    // The file's bytes, or "<missing>" when mtools cannot find it.
    std::string get(const std::string& name)
    {
        const std::string tmp = path_ + ".out";
        std::remove(tmp.c_str());
        if (!sh("mcopy -n -i " + image() + " ::" + name + " " + tmp + " 2>/dev/null"))
            return "<missing>";
        std::ifstream f(tmp, std::ios::binary);
        std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::remove(tmp.c_str());
        return s;
    }

    // The root directory's names as mtools lists them (long names where
    // there are any), one per line.
    std::string names()
    {
        const std::string out = path_ + ".names";
        sh("mdir -b -i " + image() + " :: >" + out + " 2>/dev/null");
        std::ifstream f(out);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::remove(out.c_str());
        return text;
    }

    // fsck.fat's report when it finds a fault, "" when the volume is clean.
    std::string fsck_problems()
    {
        const std::string part = image_offset_copy();
        const std::string report = part + ".fsck";
        const bool ok = sh("fsck.fat -n " + part + " >" + report + " 2>&1");
        std::ifstream f(report);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::remove(part.c_str());
        std::remove(report.c_str());
        return ok ? "" : text;
    }

private:
    std::string image() const { return path_ + "@@" + std::to_string(first_sector * 512); }

    // fsck.fat has no offset option: check a copy of the partition alone.
    std::string image_offset_copy()
    {
        const std::string part = path_ + ".part";
        sh("dd if=" + path_ + " of=" + part + " bs=512 skip=" + std::to_string(first_sector) + " status=none");
        return part;
    }

    static bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

    std::string path_;
};

}  // namespace apptest
