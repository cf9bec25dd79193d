// The real-time clock: counter, alarm and interrupt flags.
#include "sim/chip_rtc.h"

namespace sim::periph {
namespace {

// The alarm search looks this far ahead (the time-of-day alarm repeats daily).
constexpr unsigned kAlarmSearchSeconds = 2 * 86400 + 2;

// Each CCR write with this bit set gives the current second its full length again, whether the
// clock counts or stands.
constexpr uint32_t kCcrCtcReset = 0x02;

// One second on the counter; returns a bit per field that changed (CIIR order).
uint32_t count_second(RtcTime& t)
{
    // Bit 0 is set on every call, as the seconds always step. A carry out of the seconds adds bit
    // 1, one out of the minutes adds bit 2, and one out of the hours adds the three day fields.
    uint32_t changed = 1;
    bool carry = t.sec == 59;
    // Software may have stored 60 to 63 here. Such a value counts on to 63 and wraps through the
    // mask to 0, so the carry is taken from the zero test below as well as from 59.
    t.sec = carry ? 0 : ((t.sec + 1) & 0x3F);
    if (t.sec == 0)
        carry = true;
    if (!carry)
        return changed;
    changed |= 2;
    carry = t.min == 59;
    t.min = carry ? 0 : ((t.min + 1) & 0x3F);
    if (t.min == 0)
        carry = true;
    if (!carry)
        return changed;
    changed |= 4;
    carry = t.hour == 23;
    // The hour has five bits: 23 goes to 0 with a carry, while a stored 24 counts on to 31 before
    // it wraps and carries.
    t.hour = carry ? 0 : ((t.hour + 1) & 0x1F);
    if (t.hour == 0)
        carry = true;
    if (!carry)
        return changed;
    // The date fields simply step on; the logger uses the time of day only.
    t.dom = (t.dom + 1) & 0x1F;
    t.dow = (t.dow + 1) % 7;
    t.doy = (t.doy + 1) & 0x1FF;
    // 0x38 is bits 3 to 5, which are dom, dow and doy in the order of RtcTime::field().
    return changed | 0x38;
}

// A set bit in amr leaves that field out, and the others must all be equal. With amr 0xF8 just
// sec, min and hour are compared, which gives a daily alarm.
bool alarm_matches(const RtcTime& t, const RtcTime& alarm, uint32_t amr)
{
    // With all eight fields masked the loop would find no difference and report a match every
    // second, so this case is ruled out first.
    if ((amr & 0xFF) == 0xFF)
        return false;
    for (unsigned i = 0; i < 8; ++i) {
        if ((amr >> i) & 1)
            continue;
        if (t.field(i) != alarm.field(i))
            return false;
    }
    return true;
}

}  // namespace

// Carries the unfinished part of the second across a stop and a restart. Stopped with 0.3 s to go,
// the clock makes its next tick 0.3 s after it is started again.
void Rtc::set_ccr(uint32_t v, Time now)
{
    bool was = counting();
    // This must come before ccr changes, since counting() depends on ccr. While the clock stands,
    // next_tick is kNever and only `remaining` holds the phase.
    if (was)
        remaining = next_tick - now;
    ccr = v & 0x1F;
    if (ccr & kCcrCtcReset)
        remaining = kPicosPerSecond;  // the sub-second counter restarts
    next_tick = counting() ? now + remaining : kNever;
}

// The same handover as in set_ccr(), for the other condition in counting(). Repeating the present
// state changes nothing, as next_tick is rebuilt from the same remainder.
void Rtc::set_crystal(bool runs, Time now)
{
    if (counting())
        remaining = next_tick - now;
    crystal = runs;
    next_tick = counting() ? now + remaining : kNever;
}

// Expects to be called when next_tick is due. Flags are only added here and stay until software
// writes ones to ILR.
void Rtc::tick(Bus& bus)
{
    uint32_t changed = count_second(time);
    if (changed & ciir)
        ilr |= 1;
    // The alarm is compared after an increment only, so writing a time that equals the alarm
    // raises no flag by itself.
    if (alarm_matches(time, alarm, amr))
        ilr |= 2;
    // Steps from the due time and not from bus.now, so a late call does not shift the seconds that
    // follow.
    next_tick += kPicosPerSecond;
    ++bus.activity;
}

// Runs the same count and the same tests as tick(), so the two must be changed together. The
// answer holds for the present register values and is outdated once one of them is written.
Time Rtc::next_interrupt(Time now) const
{
    if (ilr & 3)
        return now;
    if (!counting())
        return kNever;
    // The search counts on a copy, which leaves the real time fields untouched.
    RtcTime t = time;
    Time at = next_tick;
    // The first increment falls at next_tick. At 10:00:00 with a daily alarm at 09:59:59, the
    // match comes on the 86399th count. If nothing matches within the range the result is kNever,
    // though a later call may still find a more distant alarm.
    for (unsigned i = 0; i < kAlarmSearchSeconds; ++i, at += kPicosPerSecond) {
        uint32_t changed = count_second(t);
        if ((changed & ciir) || alarm_matches(t, alarm, amr))
            return at;
    }
    return kNever;
}

bool Rtc::read(uint32_t off, uint32_t* v, Bus& bus)
{
    switch (off) {
        case kILR:
            *v = ilr;
            return true;
        case kCTC: {  // clock tick counter in bits 15..1
            ++bus.activity;
            // The part of the second already gone, from next_tick while counting and from
            // `remaining` while stopped. Half a second gives 16384 ticks, which reads as 32768
            // after the shift past bit 0.
            Time into = kPicosPerSecond - (counting() ? next_tick - bus.now : remaining);
            *v = static_cast<uint32_t>((static_cast<unsigned __int128>(into) * 32768 / kPicosPerSecond) & 0x7FFF) << 1;
            return true;
        }
        case kCCR:
            *v = ccr;
            return true;
        case kCIIR:
            *v = ciir;
            return true;
        case kAMR:
            *v = amr;
            return true;
        // One byte-aligned field each: 10:20:30 with dow 3 reads as 0x030A141E.
        case kCTIME0:
            *v = time.sec | (time.min << 8) | (time.hour << 16) | (time.dow << 24);
            return true;
        case kCTIME1:
            *v = time.dom | (time.month << 8) | (time.year << 16);
            return true;
        case kCTIME2:
            *v = time.doy;
            return true;
        case kSEC:
            *v = time.sec;
            return true;
        case kMIN:
            *v = time.min;
            return true;
        case kHOUR:
            *v = time.hour;
            return true;
        case kDOM:
            *v = time.dom;
            return true;
        case kDOW:
            *v = time.dow;
            return true;
        case kDOY:
            *v = time.doy;
            return true;
        case kMONTH:
            *v = time.month;
            return true;
        case kYEAR:
            *v = time.year;
            return true;
        case kALSEC:
            *v = alarm.sec;
            return true;
        case kALMIN:
            *v = alarm.min;
            return true;
        case kALHOUR:
            *v = alarm.hour;
            return true;
        case kALDOM:
            *v = alarm.dom;
            return true;
        case kALDOW:
            *v = alarm.dow;
            return true;
        case kALDOY:
            *v = alarm.doy;
            return true;
        case kALMON:
            *v = alarm.month;
            return true;
        case kALYEAR:
            *v = alarm.year;
            return true;
        case kPREINT:
            *v = preint;
            return true;
        case kPREFRAC:
            *v = prefrac;
            return true;
        default:
            return false;
    }
}

bool Rtc::write(uint32_t off, uint32_t v, uint32_t mask, Bus& bus)
{
    // ILR is left out because a merge would bring back its set flags as ones and so clear flags
    // the write never addressed.
    if (off != kILR && mask != 0xFFFFFFFFu) {
        uint32_t old;
        // An unknown offset ends here. CTC and the CTIME registers can be read, so they pass this
        // point and are refused by the switch.
        if (!read(off, &old, bus))
            return false;
        v = merge(old, v, mask);
    }
    switch (off) {
        case kILR:
            ilr &= ~(v & 3);
            return true;
        case kCCR:
            // CCR goes through set_ccr() because next_tick has to follow the enable and clock
            // source bits.
            set_ccr(v, bus.now);
            return true;
        case kCIIR:
            ciir = v & 0xFF;
            return true;
        case kAMR:
            amr = v & 0xFF;
            return true;
        // Time writes are cut to the field's width, not to its valid range, and leave next_tick
        // alone, so the second under way keeps its length.
        case kSEC:
            time.sec = v & 0x3F;
            return true;
        case kMIN:
            time.min = v & 0x3F;
            return true;
        case kHOUR:
            time.hour = v & 0x1F;
            return true;
        case kDOM:
            time.dom = v & 0x1F;
            return true;
        case kDOW:
            time.dow = v & 0x07;
            return true;
        case kDOY:
            time.doy = v & 0x1FF;
            return true;
        case kMONTH:
            time.month = v & 0x0F;
            return true;
        case kYEAR:
            time.year = v & 0xFFF;
            return true;
        case kALSEC:
            alarm.sec = v & 0x3F;
            return true;
        case kALMIN:
            alarm.min = v & 0x3F;
            return true;
        case kALHOUR:
            alarm.hour = v & 0x1F;
            return true;
        case kALDOM:
            alarm.dom = v & 0x1F;
            return true;
        case kALDOW:
            alarm.dow = v & 0x07;
            return true;
        case kALDOY:
            alarm.doy = v & 0x1FF;
            return true;
        case kALMON:
            alarm.month = v & 0x0F;
            return true;
        case kALYEAR:
            alarm.year = v & 0xFFF;
            return true;
        case kPREINT:
            preint = v & 0x1FFF;
            return true;
        case kPREFRAC:
            prefrac = v & 0x7FFF;
            return true;
        default:
            return false;
    }
}

}  // namespace sim::periph
