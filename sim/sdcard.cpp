// SD card in SPI mode over an image file.
//
// The card parses command frames byte by byte from MOSI while it is
// selected, answers on MISO one byte behind, and keeps the image file as its
// flash: every accepted block write goes to the file at once (pwrite), so a
// cut power leaves the image as a real card would be left. This part holds
// the image, the card's kinds, and the bus byte by byte: what reaches the
// command protocol (sim/sdcard_commands.cpp) and the data states
// (sim/sdcard_data.cpp) once the faults (sim/sdcard_faults.cpp) let it.
#include "sim/sdcard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "sim/sdcard_impl.h"

namespace sim {

SdCard::SdCard() : impl_(new Impl) {}

SdCard::~SdCard()
{
    close_image();
    if (impl_->journal != nullptr)
        std::fclose(impl_->journal);
    delete impl_;
}

void SdCard::set_timing(const CardTiming& timing)
{
    impl_->timing.set(timing);
}

const CardTiming& SdCard::timing() const
{
    return impl_->timing.timing();
}

const Durations& SdCard::busy_times() const
{
    return impl_->busy_times;
}

const Durations& SdCard::read_waits() const
{
    return impl_->read_waits;
}

void SdCard::on_block_written(std::function<void(uint64_t address, const uint8_t* data)> observer)
{
    impl_->write_observer = std::move(observer);
}

bool SdCard::open_image(const std::string& path, std::string* error)
{
    close_image();
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kBlock)) {
        if (error)
            *error = path + ": not a card image (smaller than one block)";
        ::close(fd);
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size) & ~static_cast<uint64_t>(kBlock - 1);
    const Kind kind = impl_->kind_chosen ? impl_->kind : default_kind(size);
    if (kind != Kind::sdhc && size > kByteAddressedLimit) {
        if (error)
            *error = path + ": " + kind_name(kind) + " is byte-addressed and holds at most 4 GiB";
        ::close(fd);
        return false;
    }
    impl_->fd = fd;
    impl_->size = size;
    impl_->kind = kind;
    impl_->power_on_state();
    return true;
}

uint64_t SdCard::capacity() const
{
    return impl_->fd >= 0 ? impl_->size : 0;
}

SdCard::Kind SdCard::default_kind(uint64_t image_bytes)
{
    return image_bytes <= kStandardCapacityLimit ? Kind::sd1 : Kind::sdhc;
}

const char* SdCard::kind_name(Kind kind)
{
    switch (kind) {
        case Kind::mmc:
            return "mmc";
        case Kind::sd1:
            return "sd1";
        case Kind::sd2:
            return "sd2";
        case Kind::sdhc:
            return "sdhc";
    }
    return "?";
}

bool SdCard::parse_kind(const std::string& text, Kind* out)
{
    for (Kind k : {Kind::mmc, Kind::sd1, Kind::sd2, Kind::sdhc}) {
        if (text == kind_name(k)) {
            *out = k;
            return true;
        }
    }
    return false;
}

bool SdCard::set_kind(Kind kind, std::string* error)
{
    Impl& c = *impl_;
    if (c.fd >= 0 && kind != Kind::sdhc && c.size > kByteAddressedLimit) {
        if (error)
            *error = std::string(kind_name(kind)) + " is byte-addressed and holds at most 4 GiB";
        return false;
    }
    c.kind = kind;
    c.kind_chosen = true;
    return true;
}

SdCard::Kind SdCard::kind() const
{
    return impl_->kind;
}

void SdCard::close_image()
{
    if (impl_->fd >= 0)
        ::close(impl_->fd);
    impl_->fd = -1;
    impl_->size = 0;
}

bool SdCard::present() const
{
    return impl_->fd >= 0 && !impl_->gone;
}

uint8_t SdCard::exchange(uint8_t mosi, bool selected)
{
    Impl& c = *impl_;
    ++stats_.spi_bytes;
    if (c.programming && c.out.empty() && c.clock() >= c.busy_until) {
        // The last busy byte went out with the previous exchange.
        c.programming = false;
        stats_.programming_ps += c.clock() - c.programming_since;
        c.busy_times.add(c.clock() - c.programming_since);
    }
    if (c.lost || c.gone)
        return 0xFF;
    // A fault armed at byte 0 strikes before the first byte.
    if (c.loss_armed && stats_.spi_bytes > c.loss_at) {
        lose_power();
        return 0xFF;
    }
    if (c.vanish_armed && stats_.spi_bytes > c.vanish_at) {
        c.gone = true;
        c.note_strike(Fault::vanish, stats_.spi_bytes - 1);
        return 0xFF;
    }
    const uint8_t miso = exchange_powered(mosi, selected);
    // Cut runs that branch off after this byte (torn ones whose byte lies in
    // no programming time come here too: they tear nothing).
    while (c.next_power_branch < c.power_branches.size() && c.power_branches[c.next_power_branch] <= stats_.spi_bytes) {
        const uint64_t point = c.power_branches[c.next_power_branch++];
        if (point == stats_.spi_bytes && branch_off(Fault::power_cut, point))
            break;
    }
    while (c.next_torn_branch < c.torn_branches.size() && c.torn_branches[c.next_torn_branch] <= stats_.spi_bytes) {
        const uint64_t point = c.torn_branches[c.next_torn_branch++];
        if (point == stats_.spi_bytes && branch_off(Fault::torn_cut, point))
            break;
    }
    if (c.loss_armed && stats_.spi_bytes == c.loss_at)
        lose_power();
    if (c.vanish_armed && stats_.spi_bytes == c.vanish_at) {
        c.gone = true;
        c.note_strike(Fault::vanish, stats_.spi_bytes);
    }
    return miso;
}

void SdCard::lose_power()
{
    Impl& c = *impl_;
    if (c.lost)
        return;
    c.lost = true;
    c.note_strike(c.loss_tears ? Fault::torn_cut : Fault::power_cut, c.loss_at);
    if (c.power_loss_handler)
        c.power_loss_handler();
}

uint8_t SdCard::exchange_powered(uint8_t mosi, bool selected)
{
    Impl& c = *impl_;
    if (c.fd < 0)
        return 0xFF;
    if (c.silent_after != 0 && stats_.spi_bytes > c.silent_after)
        return 0xFF;
    if (!selected) {
        // Released: MISO floats high and an unfinished transfer is dropped.
        c.frame_len = 0;
        c.drop_output();
        c.state = Impl::State::command;
        return 0xFF;
    }
    if (c.hung) {
        // What was queued (the data response) still goes out, then busy for good.
        if (c.out.empty())
            return 0x00;
        const uint8_t b = c.out.front();
        c.out.pop_front();
        return b;
    }

    // Programming goes on for the profile's time: MISO held low, nothing heard.
    if (c.busy_after_bytes())
        return 0x00;
    c.release_read(stats_);
    uint8_t miso = 0xFF;
    if (!c.out.empty()) {
        miso = c.out.front();
        c.out.pop_front();
    }

    if (c.state != Impl::State::command)
        take_data_byte(mosi);
    else
        take_command_byte(mosi);
    return miso;
}

}  // namespace sim
