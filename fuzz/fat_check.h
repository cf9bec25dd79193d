// A FAT16 and FAT32 reader of the fuzz harnesses' own, independent of the
// firmware's storage stack: finds the volume on an image (MBR partition 1 or
// a bare volume; the FAT type by its cluster count), walks the root
// directory (FAT32: its cluster chain) and checks every cluster chain; places
// a file in the root directory of a freshly formatted image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fuzzcheck {

struct Volume {
    uint32_t start = 0;  // byte offset of the boot sector
    uint32_t sector_size = 0;
    uint32_t cluster_size = 0;  // bytes
    uint64_t fat_offset = 0;    // the FAT in use
    uint64_t root_offset = 0;   // FAT16's root region (FAT32: where data begins)
    uint32_t root_entries = 0;  // FAT16's root region (FAT32: 0)
    uint64_t data_offset = 0;   // cluster 2
    uint32_t clusters = 0;      // data clusters
    bool fat32 = false;
    uint32_t root_cluster = 0;  // FAT32: the root directory's first cluster
};

// false when the image holds no FAT volume this reader understands.
bool find_volume(const std::vector<uint8_t>& image, Volume* v);

struct Entry {
    std::string short_name;  // "NAME.EXT" as stored (padding removed)
    uint8_t attributes = 0;
    uint32_t cluster = 0;
    uint32_t size = 0;
};

// The root directory's live 8.3 entries (long-name slots, deleted slots
// and the volume label left out), including any behind the end mark.
std::vector<Entry> root_entries(const std::vector<uint8_t>& image, const Volume& v);

// Checks the entries of the root directory and of its sub-directories (eight
// levels down) and their chains: every link names a
// data cluster of the volume, every chain ends in an end-of-chain mark, no
// chain loops, no cluster belongs to two entries, a file's chain has just
// the clusters its size needs, a directory has at least one. "" when all
// holds, else what is wrong. Clusters in use that no entry reaches (lost
// clusters) are allowed; lost is set to their number when given. start:
// the boot sector's byte offset, or -1 to find the volume.
std::string check(const std::vector<uint8_t>& image, uint32_t* lost = nullptr, int64_t start = -1);

// Stores content as root-directory file NAME.EXT (8.3, upper case) in the
// first free slot, its clusters the first free ones in order. false when
// there is no room.
bool place_file(std::vector<uint8_t>* image, const std::string& name83, const std::string& content);

// Reads a root-directory file by its 8.3 name; false when it is not there
// or its chain does not cover its size.
bool read_file(const std::vector<uint8_t>& image, const std::string& name83, std::string* content);

// A small card made by tools/mkcard.sh at path: an MBR with one FAT16 partition
// from sector 1, 4200 sectors in all, one sector per cluster, one FAT, 32
// root entries. Its bytes in *image.
bool make_card(const std::string& path, std::vector<uint8_t>* image);

// Whole image files.
std::vector<uint8_t> load_image(const std::string& path);
bool save_image(const std::string& path, const std::vector<uint8_t>& image);

}  // namespace fuzzcheck
