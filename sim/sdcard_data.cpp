// The card model's data states: a block write's start token, its data and
// CRC bytes, then programming (the image written at once, the data
// response and the busy time, a torn block when the supply fails then).
#include <unistd.h>

#include <cstring>

#include "sim/sdcard_impl.h"

namespace sim {

void SdCard::take_data_byte(uint8_t mosi)
{
    Impl& c = *impl_;
    switch (c.state) {
        case Impl::State::write_token:
            if (mosi == kToken) {
                c.write_buffer.clear();
                c.state = Impl::State::write_data;
            }
            return;
        case Impl::State::write_data:
            c.write_buffer.push_back(mosi);
            if (c.write_buffer.size() == kBlock + 2) {  // data and its two CRC bytes
                c.state = Impl::State::command;
                if (c.write_nth == c.write_reject_nth) {
                    c.note_strike(Fault::write_reject, stats_.spi_bytes);
                    c.out.push_back(kDataWriteError);
                    return;
                }
                if (c.write_nth == c.busy_forever_nth) {
                    c.note_strike(Fault::busy_forever, stats_.spi_bytes);
                    c.out.push_back(kDataAccepted);
                    c.hung = true;
                    return;
                }
                // Torn cuts in this block's programming time branch off now.
                while (c.next_torn_branch < c.torn_branches.size() &&
                       c.torn_branches[c.next_torn_branch] - stats_.spi_bytes <
                           1 + static_cast<uint64_t>(kWriteBusyBytes)) {
                    const uint64_t point = c.torn_branches[c.next_torn_branch++];
                    if (branch_off(Fault::torn_cut, point))
                        break;
                }
                // The supply failing while the block is programmed (the data
                // response and busy bytes still to come) tears it.
                const bool torn = c.loss_armed && c.loss_tears && c.loss_at >= stats_.spi_bytes &&
                                  c.loss_at - stats_.spi_bytes < 1 + static_cast<uint64_t>(kWriteBusyBytes);
                if (torn) {
                    uint8_t old_block[kBlock];
                    if (pread(c.fd, old_block, kBlock, static_cast<off_t>(c.write_address)) !=
                        static_cast<ssize_t>(kBlock))
                        std::memset(old_block, 0, kBlock);
                    std::memcpy(old_block, c.write_buffer.data(), kBlock / 2);
                    std::memcpy(c.write_buffer.data(), old_block, kBlock);
                }
                const ssize_t n = pwrite(c.fd, c.write_buffer.data(), kBlock, static_cast<off_t>(c.write_address));
                ++stats_.blocks_written;
                if (n == static_cast<ssize_t>(kBlock))
                    c.log_block(torn ? 'T' : 'W', stats_.spi_bytes, c.write_address, c.write_buffer.data());
                if (c.write_observer)
                    c.write_observer(c.write_address, c.write_buffer.data());
                c.out.push_back(n == static_cast<ssize_t>(kBlock) ? kDataAccepted : kDataWriteError);
                for (int i = 0; i < kWriteBusyBytes; ++i)
                    c.out.push_back(0x00);
                if (c.clock) {
                    c.programming = true;
                    c.programming_since = c.clock();
                    c.busy_until = c.programming_since + c.timing.next_write();
                }
            }
            return;
        case Impl::State::command:
            break;
    }
}

}  // namespace sim
