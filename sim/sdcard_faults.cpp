// The card model's faults: arming them, what struck, the supply failing,
// and the cut runs that branch off an uncut one (a copy of the image, the
// journal of programmed blocks).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "sim/sdcard_impl.h"

namespace sim {

// Faults are settings stored in the shared Impl; the command and data handlers compare them with
// their own counters and report a hit through note_strike, which ignores a fault that was not
// armed first. Cut runs start from one uncut run: branch_at queues the points, branch_off asks the
// fork_board callback at each one, and where that returns true the run drops its queue and arms
// the cut for itself. move_to_copy gives a run its own image and detaches it from the journal, so
// open_journal has to come after it if the copy is to log blocks.
const char* SdCard::fault_name(Fault fault)
{
    switch (fault) {
        case Fault::power_cut:
            return "power-cut";
        case Fault::torn_cut:
            return "torn-cut";
        case Fault::no_card:
            return "no-card";
        case Fault::cmd0_never_idle:
            return "cmd0-never-idle";
        case Fault::cmd1_never_ready:
            return "cmd1-never-ready";
        case Fault::cmd16_reject:
            return "cmd16-reject";
        case Fault::read_reject:
            return "read-reject";
        case Fault::token_never:
            return "token-never";
        case Fault::busy_forever:
            return "busy-forever";
        case Fault::write_reject:
            return "write-reject";
        case Fault::vanish:
            return "vanish";
        case Fault::cmd8_bad_echo:
            return "cmd8-bad-echo";
        case Fault::acmd41_never_ready:
            return "acmd41-never-ready";
        case Fault::command_reject:
            return "cmd";
        case Fault::token_withheld:
            return "token";
        case Fault::silent_after:
            // The texts do not all mirror the enumerators: "cut" is silent_after, while the supply
            // faults are "power-cut" and "torn-cut".
            return "cut";
        case Fault::cmd0_idle_after:
            return "cmd0-idle-after";
        case Fault::cmd1_busy:
            return "cmd1-busy";
    }
    return "?";
}

// The meaning of n depends on the fault: a bus byte for the supply cuts, a frame number for the
// read, write and command faults, a count of attempts for the CMD0 and CMD1 delays. Frame counts
// are raised before they are compared, so they start at 1 and an n of 0 never matches, except for
// command_reject, where 0 rejects every such frame.
void SdCard::arm(Fault fault, uint64_t n, int command)
{
    Impl& c = *impl_;
    // Recorded before the switch because note_strike searches this list, and no_card strikes at
    // once.
    c.armed.emplace_back(fault, n);
    switch (fault) {
        case Fault::power_cut:
        case Fault::torn_cut:
            // There is one supply loss per card: arming a second cut replaces the first one's
            // place and kind. A torn cut tears a block only if it falls within 9 bus bytes of the
            // block's end, so with the block complete at byte 1000, n from 1000 to 1008 does.
            c.loss_armed = true;
            c.loss_tears = fault == Fault::torn_cut;
            c.loss_at = n;
            break;
        case Fault::no_card:
            c.gone = true;
            c.note_strike(fault, stats_.spi_bytes);
            break;
        case Fault::cmd0_never_idle:
            // UINT64_MAX is also the mark by which the CMD0 handler knows to record the strike; a
            // finite delay records none.
            c.cmd0_idle_after = UINT64_MAX;
            break;
        case Fault::cmd1_never_ready:
            c.cmd1_busy_for = UINT64_MAX;
            break;
        case Fault::cmd16_reject:
            c.cmd16_rejects = true;
            break;
        case Fault::read_reject:
            c.read_reject_nth = n;
            break;
        case Fault::token_never:
            c.token_never_nth = n;
            break;
        case Fault::busy_forever:
            c.busy_forever_nth = n;
            break;
        case Fault::write_reject:
            c.write_reject_nth = n;
            break;
        case Fault::vanish:
            c.vanish_armed = true;
            c.vanish_at = n;
            break;
        case Fault::cmd8_bad_echo:
            c.cmd8_bad_echo = true;
            break;
        case Fault::acmd41_never_ready:
            c.acmd41_busy_for = UINT64_MAX;
            break;
        case Fault::command_reject:
            c.failing.emplace_back(command, n);
            break;
        case Fault::token_withheld:
            // no_token has 64 entries, one per command number; a number outside them changes
            // nothing.
            if (command >= 0 && command < 64)
                c.no_token[static_cast<size_t>(command)] = true;
            break;
        case Fault::silent_after:
            c.silent_after = n;
            break;
        case Fault::cmd0_idle_after:
            // The nth CMD0 is the first one answered: with 3, two frames get no response.
            c.cmd0_idle_after = n;
            break;
        case Fault::cmd1_busy:
            // CMD1 must be sent more than n times: with 2, the third leaves the idle state, unless
            // the card is high-capacity.
            c.cmd1_busy_for = n;
            break;
    }
}

const std::vector<SdCard::Strike>& SdCard::strikes() const
{
    // This is the live list, in order of striking and with at most one entry per fault; a later
    // strike may reallocate it, so references to its elements should not be kept.
    return impl_->strikes;
}

bool SdCard::power_lost() const
{
    return impl_->lost;
}

void SdCard::set_clock(std::function<uint64_t()> now_ps)
{
    // Without a clock, strikes and journal lines carry time 0 and a written block is busy only for
    // its fixed busy bytes.
    impl_->clock = std::move(now_ps);
}

void SdCard::on_power_loss(std::function<void()> handler)
{
    impl_->power_loss_handler = std::move(handler);
}

void SdCard::branch_at(const std::vector<std::pair<Fault, uint64_t>>& points,
                       std::function<bool(Fault, uint64_t)> fork_board)
{
    Impl& c = *impl_;
    for (const auto& p : points) {
        if (p.second == 0)
            continue;
        if (p.first == Fault::power_cut)
            c.power_branches.push_back(p.second);
        else if (p.first == Fault::torn_cut)
            c.torn_branches.push_back(p.second);
    }
    // The points are consumed through an index that only moves forward, so an unsorted list would
    // let a late point hold back an earlier one.
    std::sort(c.power_branches.begin(), c.power_branches.end());
    std::sort(c.torn_branches.begin(), c.torn_branches.end());
    c.fork_board = std::move(fork_board);
}

// true in the copy, which now has the cut armed.
bool SdCard::branch_off(Fault fault, uint64_t point)
{
    Impl& c = *impl_;
    // In the run that continues uncut this returns false with the queues untouched, and the caller
    // goes on to the next point.
    if (!c.fork_board || !c.fork_board(fault, point))
        return false;
    c.power_branches.clear();
    c.torn_branches.clear();
    c.next_power_branch = c.next_torn_branch = 0;
    c.fork_board = nullptr;
    // Armed before returning, since the block write that called this tests the loss settings right
    // afterwards to decide whether to tear the block.
    arm(fault, point);
    return true;
}

bool SdCard::move_to_copy(const std::string& path, std::string* error)
{
    Impl& c = *impl_;
    const int out = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return false;
    }
    // The copy is sparse where the image is zero (most of a fresh card).
    struct stat st {};
    // Extending the empty file to the image's length makes it one hole, so whatever is not written
    // below reads as zeros.
    if (fstat(c.fd, &st) != 0 || ftruncate(out, st.st_size) != 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        ::close(out);
        return false;
    }
    // Only the parts of the image that hold data are read (a 32 GB card is
    // mostly holes); within them, zero chunks stay holes in the copy.
    std::vector<uint8_t> buf(64 << 10);
    const std::vector<uint8_t> zeros(buf.size(), 0);
    for (off_t at = 0; at < st.st_size;) {
        const off_t data = lseek(c.fd, at, SEEK_DATA);
        if (data < 0)
            break;  // nothing but a hole from here
        off_t hole = lseek(c.fd, data, SEEK_HOLE);
        if (hole < 0)
            hole = st.st_size;
        // The inner loop moves the same offset as the outer one, which then looks for the next
        // data from the end of this stretch. A stretch of 100 KiB takes two reads, 64 and 36 KiB.
        for (at = data; at < hole;) {
            const size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buf.size()), hole - at));
            const ssize_t n = pread(c.fd, buf.data(), want, at);
            if (n <= 0) {
                at = hole;
                break;
            }
            const bool zero = std::memcmp(buf.data(), zeros.data(), static_cast<size_t>(n)) == 0;
            if (!zero && pwrite(out, buf.data(), static_cast<size_t>(n), at) != n) {
                if (error)
                    *error = path + ": " + std::strerror(errno);
                ::close(out);
                return false;
            }
            at += n;
        }
    }
    ::close(c.fd);
    // The descriptor changes hands only after the whole copy is done; the failure returns above
    // leave the card on its old image.
    c.fd = out;
    c.journal = nullptr;  // the original's; it keeps writing it
    return true;
}

bool SdCard::open_journal(const std::string& path, std::string* error)
{
    if (impl_->journal != nullptr)
        std::fclose(impl_->journal);
    // Mode "w" empties an existing file. If opening fails the journal stays null, and log_block
    // then writes nothing.
    impl_->journal = std::fopen(path.c_str(), "w");
    if (impl_->journal == nullptr) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace sim
