/*
 * Reads and checks FAT16 and FAT32 volumes held as plain byte vectors, and writes single files
 * into them. volume_at turns a boot sector into a Volume, and the offsets and cluster count in it
 * are what the other helpers compute with, so it must have succeeded before they run. check then
 * walks the directory tree with check_dir and each entry's links with walk_chain; the two share
 * the owner table, one byte per cluster, in which loops and cross-links show up. place_file and
 * read_file locate the volume themselves on each call. The last functions move whole images
 * between memory and disk and have a script build the test card.
 */
#include "fuzz/fat_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "storage/le.h"

namespace fuzzcheck {

namespace {

// Loads of on-card fields, 0 beyond the image's end.
uint16_t le16(const std::vector<uint8_t>& m, uint64_t at)
{
    // Reading 0 past the end lets callers go without a length check: a truncated boot sector gives
    // a sector size of 0, which volume_at rejects, and a FAT entry out there reads as free.
    return at + 2 <= m.size() ? le16_load(m.data() + at) : 0;
}

uint32_t le32(const std::vector<uint8_t>& m, uint64_t at)
{
    return at + 4 <= m.size() ? le32_load(m.data() + at) : 0;
}

// Unlike the loads, the stores do not check the range. Callers pass only FAT entries that
// volume_at found room for, or a slot already tested to lie in the image.
void put16(std::vector<uint8_t>& m, uint64_t at, uint16_t v)
{
    le16_store(m.data() + at, v);
}

void put32(std::vector<uint8_t>& m, uint64_t at, uint32_t v)
{
    le32_store(m.data() + at, v);
}

constexpr uint32_t fat32_mask = 0x0FFFFFFF;

// Fills *v from the boot sector at byte offset start. Some fields are set before the last tests,
// so *v counts only after a true result.
bool volume_at(const std::vector<uint8_t>& m, uint32_t start, Volume* v)
{
    const uint32_t bps = le16(m, start + 0x0B);
    const uint32_t spc = start + 0x0D < m.size() ? m[start + 0x0D] : 0;
    const uint32_t reserved = le16(m, start + 0x0E);
    const uint32_t fats = start + 0x10 < m.size() ? m[start + 0x10] : 0;
    const uint32_t root = le16(m, start + 0x11);
    const uint32_t total16 = le16(m, start + 0x13);
    const uint32_t per_fat16 = le16(m, start + 0x16);
    const uint32_t total32 = le32(m, start + 0x20);
    const uint32_t total = total32 != 0 ? total32 : total16;
    // A 16-bit sectors-per-FAT of 0: the FAT32 layout, its size at 0x24.
    const bool fat32 = per_fat16 == 0;
    const uint32_t per_fat = fat32 ? le32(m, start + 0x24) : per_fat16;
    // The order matters: bps is compared with 512 before it serves as a divisor, and spc is known
    // to be nonzero before the division further down. spc & (spc - 1) is 0 just for powers of two:
    // 8 & 7 is 0, 6 & 5 is 4.
    if (bps != 512 || (root * 32) % bps != 0 || spc == 0 || (spc & (spc - 1)) != 0 || fats == 0 || per_fat == 0 ||
        total == 0 || (fat32 && root != 0))
        return false;
    // Root directory size in whole sectors: 32 entries of 32 bytes are 1024 bytes, so 2 sectors.
    // FAT32 has root 0 here and gets 0.
    const uint32_t root_sectors = (root * 32 + bps - 1) / bps;
    // Sectors before cluster 2. The sum is 64 bits wide because per_fat can be any 32-bit value;
    // the test below keeps total - overhead from wrapping.
    const uint64_t overhead = reserved + static_cast<uint64_t>(per_fat) * fats + root_sectors;
    if (overhead >= total)
        return false;
    const uint32_t clusters = static_cast<uint32_t>((total - overhead) / spc);
    // The FAT type by the cluster count, as the FAT standard decides it.
    if (fat32 ? clusters < 65525 || clusters > 0x0FFFFFF5 : clusters < 4085 || clusters > 65524)
        return false;
    // The FAT must have an entry for every cluster plus the two unused numbers 0 and 1. 4085 FAT16
    // clusters need 2 * 4087 = 8174 bytes, so 16 sectors pass and 15 do not. Thanks to this,
    // fat_entry for a data cluster stays within the FAT.
    if (static_cast<uint64_t>(per_fat) * bps < (fat32 ? 4ull : 2ull) * (clusters + 2))
        return false;
    v->start = start;
    v->sector_size = bps;
    v->cluster_size = bps * spc;
    v->fat_offset = start + static_cast<uint64_t>(reserved) * bps;
    v->root_offset = v->fat_offset + static_cast<uint64_t>(fats) * per_fat * bps;
    v->root_entries = root;
    v->data_offset = v->root_offset + static_cast<uint64_t>(root_sectors) * bps;
    v->clusters = clusters;
    v->fat32 = fat32;
    v->root_cluster = 0;
    if (fat32) {
        // The active FAT when only one is; the root directory's chain.
        const uint16_t flags = le16(m, start + 0x28);
        if ((flags & 0x80) != 0) {
            if ((flags & 0x0F) >= fats)
                return false;
            // Root and data offsets were computed from the first FAT above, so moving fat_offset
            // to another copy leaves them right.
            v->fat_offset += static_cast<uint64_t>(flags & 0x0F) * per_fat * bps;
        }
        v->root_cluster = le32(m, start + 0x2C);
        if (v->root_cluster < 2 || v->root_cluster >= clusters + 2)
            return false;
    }
    // Only the start of the data area has to be in the image. Clusters may still lie beyond its
    // end, which is why code that touches their bytes tests the range again.
    return v->data_offset <= m.size();
}

// An entry's value: 16 bits, or the low 28 of FAT32's 32.
uint32_t fat_entry(const std::vector<uint8_t>& m, const Volume& v, uint32_t cluster)
{
    if (v.fat32)
        return le32(m, v.fat_offset + 4ull * cluster) & fat32_mask;
    return le16(m, v.fat_offset + 2ull * cluster);
}

// Smallest value that ends a chain; anything from here up counts as an end mark.
uint32_t end_of_chain(const Volume& v)
{
    return v.fat32 ? 0x0FFFFFF8 : 0xFFF8;
}

uint32_t reserved_from(const Volume& v)
{
    return v.fat32 ? 0x0FFFFFF0 : 0xFFF0;
}

// Writes an entry's value; FAT32 keeps the top four bits as found.
void set_fat_entry(std::vector<uint8_t>& m, const Volume& v, uint32_t cluster, uint32_t value)
{
    if (v.fat32) {
        const uint64_t at = v.fat_offset + 4ull * cluster;
        put32(m, at, (le32(m, at) & ~fat32_mask) | (value & fat32_mask));
    } else {
        put16(m, v.fat_offset + 2ull * cluster, static_cast<uint16_t>(value));
    }
}

// Data clusters are numbered 2 to clusters + 1. A number that passes is also a valid index into
// the owner table, which has clusters + 2 bytes.
bool data_cluster(const Volume& v, uint32_t c)
{
    return c >= 2 && c < v.clusters + 2;
}

// c must be at least 2, or the subtraction wraps. With 512-byte clusters, cluster 5 starts 1536
// bytes into the data area.
uint64_t cluster_offset(const Volume& v, uint32_t c)
{
    return v.data_offset + static_cast<uint64_t>(c - 2) * v.cluster_size;
}

// Reads the 11 name bytes of a slot and drops only trailing spaces: "GLOGCON TXT" becomes
// "GLOGCON.TXT". The dot entries have no extension and come out as "." and "..", the form
// check_dir compares with.
std::string slot_name(const uint8_t* s)
{
    std::string base(reinterpret_cast<const char*>(s), 8);
    std::string ext(reinterpret_cast<const char*>(s + 8), 3);
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    while (!ext.empty() && ext.back() == ' ')
        ext.pop_back();
    return ext.empty() ? base : base + "." + ext;
}

// Chain of entry e; "" when it is sound, else the fault.
std::string walk_chain(const std::vector<uint8_t>& m, const Volume& v, const Entry& e, std::vector<uint8_t>& owner,
                       std::vector<uint32_t>* chain)
{
    // owner holds 0 for a cluster not yet met, 1 for one met in this walk and 2 for one of an
    // earlier entry; the caller turns 1 into 2 afterwards. Every turn marks a new cluster, so the
    // walk ends even on a damaged FAT.
    chain->clear();
    // No first cluster is the normal state of an empty file. Whether that fits the entry's size or
    // kind is for check_dir to decide.
    if (e.cluster == 0)
        return "";
    uint32_t c = e.cluster;
    for (;;) {
        // Has to come before owner[c], since c is whatever the image says. A link of 1 is caught
        // here too, on the turn after it was read.
        if (!data_cluster(v, c))
            return e.short_name + ": link to cluster " + std::to_string(c) + " outside the volume";
        // In a chain 5, 6, 5 the second visit finds owner[5] at 1 and reports a loop; had an
        // earlier file used cluster 5, it would be 2, a cross-link.
        if (owner[c] != 0)
            return e.short_name + ": cluster " + std::to_string(c) + (owner[c] == 2 ? " cross-linked" : " loops");
        owner[c] = 1;
        chain->push_back(c);
        const uint32_t next = fat_entry(m, v, c);
        // End marks are also above reserved_from, so they must be tested first, or each sound
        // chain would be reported as reserved.
        if (next >= end_of_chain(v))
            return "";
        if (next == 0)
            return e.short_name + ": chain ends in a free cluster after " + std::to_string(c);
        if (next >= reserved_from(v))
            return e.short_name + ": reserved or bad cluster in the chain after " + std::to_string(c);
        c = next;
    }
}

}  // namespace

bool find_volume(const std::vector<uint8_t>& image, Volume* v)
{
    if (image.size() >= 512 && image[510] == 0x55 && image[511] == 0xAA) {
        const uint8_t type = image[446 + 4];
        const uint32_t first = le32(image, 446 + 8);
        // The partition type only admits the entry; volume_at works out FAT16 or FAT32 by itself.
        // The start is compared with the image size in 64 bits before the 32-bit product is passed
        // on.
        if ((type == 0x04 || type == 0x06 || type == 0x0E || type == 0x0B || type == 0x0C) &&
            static_cast<uint64_t>(first) * 512 < image.size() && volume_at(image, first * 512, v))
            return true;
    }
    // A bare volume's boot sector carries the same 55 AA signature, so a failed partition attempt
    // must still fall through to offset 0.
    return volume_at(image, 0, v);
}

namespace {

// The live 8.3 entries among the slots at the given offsets.
std::vector<Entry> entries_in(const std::vector<uint8_t>& image, const Volume& v, const std::vector<uint64_t>& slots)
{
    std::vector<Entry> out;
    for (const uint64_t at : slots) {
        if (at + 32 > image.size())
            break;
        const uint8_t* s = image.data() + at;
        // Slots behind the end mark are looked at too: a new entry written
        // at the end mark would bring them to light.
        if (s[0] == 0x00 || s[0] == 0xE5 || s[11] == 0x0F || (s[11] & 0x08) != 0)
            continue;
        Entry e;
        e.short_name = slot_name(s);
        e.attributes = s[11];
        // The high half of the cluster number, at byte 20, has this meaning on FAT32 only; on
        // FAT16 it is left out.
        e.cluster = le16(image, at + 26) | (v.fat32 ? static_cast<uint32_t>(le16(image, at + 20)) << 16 : 0);
        e.size = le32(image, at + 28);
        out.push_back(e);
    }
    return out;
}

// The slots of the clusters of a chain (one loop stops it).
std::vector<uint64_t> chain_slots(const std::vector<uint8_t>& image, const Volume& v, uint32_t first)
{
    // Any value that is not a data cluster, end marks included, stops the loop without a report; n
    // bounds it when the chain loops. A 512-byte cluster gives 16 slots.
    std::vector<uint64_t> slots;
    for (uint32_t c = first, n = 0; data_cluster(v, c) && n <= v.clusters; c = fat_entry(image, v, c), ++n)
        for (uint32_t k = 0; k < v.cluster_size / 32; ++k)
            slots.push_back(cluster_offset(v, c) + 32ull * k);
    return slots;
}

// FAT16's fixed root region, or FAT32's root chain.
std::vector<uint64_t> root_slots(const std::vector<uint8_t>& image, const Volume& v)
{
    if (v.fat32)
        return chain_slots(image, v, v.root_cluster);
    std::vector<uint64_t> slots;
    for (uint32_t i = 0; i < v.root_entries; ++i)
        slots.push_back(v.root_offset + 32ull * i);
    return slots;
}

// Sub-directories are followed this deep.
constexpr int max_depth = 8;

std::string check_dir(const std::vector<uint8_t>& image, const Volume& v, const std::vector<uint64_t>& slots,
                      std::vector<uint8_t>& owner, int depth, const std::string& path)
{
    for (Entry e : entries_in(image, v, slots)) {
        // These two point back to the directory itself and its parent, whose clusters are already
        // owned, so walking them would report a false cross-link.
        if (e.short_name == "." || e.short_name == "..")
            continue;
        e.short_name = path + e.short_name;
        std::vector<uint32_t> chain;
        const std::string fault = walk_chain(image, v, e, owner, &chain);
        // Clusters of this entry now belong to it for good: a later chain
        // meeting them is cross-linked.
        for (const uint32_t c : chain)
            owner[c] = 2;
        if (!fault.empty())
            return fault;
        if ((e.attributes & 0x10) != 0) {
            if (chain.empty())
                return e.short_name + ": directory without a cluster";
            // The root is depth 0, so directories down to level 8 are read. One level further, a
            // directory's own chain is still checked but its contents are not, and clusters used
            // only there count as lost.
            if (depth >= max_depth)
                continue;
            std::vector<uint64_t> inner;
            for (const uint32_t c : chain)
                for (uint32_t k = 0; k < v.cluster_size / 32; ++k)
                    inner.push_back(cluster_offset(v, c) + 32ull * k);
            const std::string below = check_dir(image, v, inner, owner, depth + 1, e.short_name + "/");
            if (!below.empty())
                return below;
            continue;
        }
        // Rounds up: with 512-byte clusters, 512 bytes need 1 cluster, 513 need 2, and an empty
        // file needs 0, matching its empty chain. Directories never get here.
        const uint32_t needed = (e.size + v.cluster_size - 1) / v.cluster_size;
        if (chain.size() != needed)
            return e.short_name + ": size " + std::to_string(e.size) + " needs " + std::to_string(needed) +
                   " clusters, chain has " + std::to_string(chain.size());
    }
    return "";
}

}  // namespace

std::vector<Entry> root_entries(const std::vector<uint8_t>& image, const Volume& v)
{
    return entries_in(image, v, root_slots(image, v));
}

std::string check(const std::vector<uint8_t>& image, uint32_t* lost, int64_t start)
{
    Volume v;
    if (start >= 0 ? !volume_at(image, static_cast<uint32_t>(start), &v) : !find_volume(image, &v))
        return "no FAT volume";
    // Indexed directly by cluster number; elements 0 and 1 stay unused.
    std::vector<uint8_t> owner(v.clusters + 2, 0);
    if (v.fat32) {
        // The root directory's own chain is sound and owned first.
        Entry root;
        root.short_name = "/";
        root.cluster = v.root_cluster;
        std::vector<uint32_t> chain;
        const std::string fault = walk_chain(image, v, root, owner, &chain);
        if (!fault.empty())
            return fault;
        for (const uint32_t c : chain)
            owner[c] = 2;
    }
    const std::string fault = check_dir(image, v, root_slots(image, v), owner, 0, "");
    if (!fault.empty())
        return fault;
    // Reached only when the walk found no fault, so *lost keeps its old value otherwise. The count
    // relies on owner being complete by now.
    if (lost != nullptr) {
        *lost = 0;
        for (uint32_t c = 2; c < v.clusters + 2; ++c)
            if (owner[c] == 0 && fat_entry(image, v, c) != 0)
                ++*lost;
    }
    return "";
}

// The slot and all clusters are found before the first write, so lack of room leaves the image as
// it was. It does not look for an existing entry of the same name.
bool place_file(std::vector<uint8_t>* image, const std::string& name83, const std::string& content)
{
    std::vector<uint8_t>& m = *image;
    Volume v;
    if (!find_volume(m, &v))
        return false;
    // 0 can stand for "none found" because the root directory always lies behind the boot sector
    // and FATs.
    uint64_t slot = 0;
    for (const uint64_t at : root_slots(m, v)) {
        if (at + 32 <= m.size() && (m[at] == 0x00 || m[at] == 0xE5)) {
            slot = at;
            break;
        }
    }
    if (slot == 0)
        return false;
    uint8_t raw[11];
    std::memset(raw, ' ', sizeof raw);
    const size_t dot = name83.find('.');
    // Without a dot, find gives npos and substr takes the whole name. Longer parts are cut to 8
    // and 3 bytes, and letters are stored in the case given.
    const std::string base = name83.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name83.substr(dot + 1);
    std::memcpy(raw, base.data(), base.size() < 8 ? base.size() : 8);
    std::memcpy(raw + 8, ext.data(), ext.size() < 3 ? ext.size() : 3);

    // 2000 bytes in 512-byte clusters need 4; empty content needs 0, and the entry then gets first
    // cluster 0, which walk_chain accepts.
    const uint32_t needed = static_cast<uint32_t>((content.size() + v.cluster_size - 1) / v.cluster_size);
    std::vector<uint32_t> chain;
    for (uint32_t c = 2; c < v.clusters + 2 && chain.size() < needed; ++c)
        if (fat_entry(m, v, c) == 0)
            chain.push_back(c);
    if (chain.size() < needed)
        return false;
    for (size_t i = 0; i < chain.size(); ++i) {
        // Each cluster links to the next and the last gets an end mark: for clusters 2, 3, 4 the
        // entries become 3, 4, 0xFFFF on FAT16. Only the FAT in use is written.
        set_fat_entry(m, v, chain[i], i + 1 < chain.size() ? chain[i + 1] : (v.fat32 ? 0x0FFFFFFF : 0xFFFF));
        const uint64_t at = cluster_offset(v, chain[i]);
        const size_t from = i * v.cluster_size;
        // from stays below content.size(), as chain has exactly the needed clusters, so the
        // subtraction cannot wrap. Of 2000 bytes, the fourth cluster takes 2000 - 1536 = 464.
        const size_t n = content.size() - from < v.cluster_size ? content.size() - from : v.cluster_size;
        if (at + v.cluster_size > m.size())
            return false;
        std::memset(m.data() + at, 0, v.cluster_size);
        std::memcpy(m.data() + at, content.data() + from, n);
    }
    // Clearing the slot first drops what a deleted entry left, such as its times and the high
    // cluster half, which is set again only on FAT32.
    std::memset(m.data() + slot, 0, 32);
    std::memcpy(m.data() + slot, raw, 11);
    m[slot + 11] = 0x20;  // archive
    put16(m, slot + 26, chain.empty() ? 0 : static_cast<uint16_t>(chain[0]));
    if (v.fat32)
        put16(m, slot + 20, chain.empty() ? 0 : static_cast<uint16_t>(chain[0] >> 16));
    put32(m, slot + 28, static_cast<uint32_t>(content.size()));
    return true;
}

bool read_file(const std::vector<uint8_t>& image, const std::string& name83, std::string* content)
{
    Volume v;
    if (!find_volume(image, &v))
        return false;
    for (const Entry& e : root_entries(image, v)) {
        if (e.short_name != name83)
            continue;
        content->clear();
        uint32_t c = e.cluster;
        uint32_t guard = 0;
        // The size, not the end mark, ends the loop: an empty file succeeds at once, and clusters
        // beyond the size go unnoticed.
        while (content->size() < e.size) {
            // A chain that ends too early yields an end mark or 0 here, neither a data cluster, so
            // the read fails; guard stops a looping one. *content may then hold the first part of
            // the file.
            if (!data_cluster(v, c) || ++guard > v.clusters)
                return false;
            const uint64_t at = cluster_offset(v, c);
            const size_t n = e.size - content->size() < v.cluster_size ? e.size - content->size() : v.cluster_size;
            if (at + n > image.size())
                return false;
            content->append(reinterpret_cast<const char*>(image.data() + at), n);
            c = fat_entry(image, v, c);
        }
        return true;
    }
    return false;
}

// Gives an empty vector on any failure, so callers cannot tell that from an empty file.
std::vector<uint8_t> load_image(const std::string& path)
{
    std::vector<uint8_t> m;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return m;
    std::fseek(f, 0, SEEK_END);
    const long n = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    // ftell returns -1 on failure, which must not become a huge size.
    m.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (!m.empty() && std::fread(m.data(), 1, m.size(), f) != m.size())
        m.clear();
    std::fclose(f);
    return m;
}

bool save_image(const std::string& path, const std::vector<uint8_t>& image)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(image.data(), 1, image.size(), f) == image.size();
    // fclose writes out what is still buffered, so its result counts as well. It stands first so
    // that the file is closed even after a short write.
    return std::fclose(f) == 0 && ok;
}

bool make_card(const std::string& path, std::vector<uint8_t>* image)
{
    // 4200 sectors: an MBR, a FAT16 partition from sector 1 of one-sector
    // clusters, 32 root entries and one FAT (tools/mkcard.sh).
    constexpr uint32_t sectors = 4200;
    // The script takes the size in KiB, two sectors each: 4200 / 2 gives 2100K, which is 2150400
    // bytes.
    const std::string cmd = std::string("sh '") + WAYFARIX_SOURCE_DIR + "/tools/mkcard.sh' '" + path + "' " +
                            std::to_string(sectors / 2) + "K --start 1 -- -s 1 -r 32 -f 1 -h 1 -i 2026 >/dev/null";
    if (std::system(cmd.c_str()) != 0)
        return false;
    std::vector<uint8_t> m = load_image(path);
    // Also catches a failed load, which comes back empty. *image is assigned only after this test.
    if (m.size() != sectors * 512ull)
        return false;
    *image = m;
    return true;
}

}  // namespace fuzzcheck
