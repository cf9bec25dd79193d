// The vectored interrupt controller.
#include "sim/chip_vic.h"

namespace sim::periph {
namespace {

constexpr uint32_t kVectCntlEnable = 0x20, kVectCntlChannel = 0x1F;

}  // namespace

void Vic::reset()
{
    int_select = int_enable = soft_int = protection = def_vect_addr = 0;
    vect_addr.fill(0);
    vect_cntl.fill(0);
    // Dropping the stack also lifts the priority limit that active_slot takes from it.
    in_service.clear();
}

uint32_t Vic::irq_status(const VicSources& src) const
{
    // A source selected as FIQ is left out here and appears in fiq_status instead. With nothing
    // enabled the sources are not asked at all.
    uint32_t enabled = int_enable & ~int_select;
    return enabled ? raw(src, enabled) : 0;
}

uint32_t Vic::fiq_status(const VicSources& src) const
{
    uint32_t enabled = int_enable & int_select;
    return enabled ? raw(src, enabled) : 0;
}

// Returns kVectorSlots both when no IRQ is pending and when the pending ones have no eligible
// slot; irq_status tells the two apart.
unsigned Vic::active_slot(const VicSources& src) const
{
    uint32_t status = irq_status(src);
    if (status == 0)
        return kVectorSlots;
    // Only a slot with a lower number than the one in service may interrupt it. With slot 3 in
    // service, slots 0 to 2 are looked at. The default vector is stacked as 16, so any vectored
    // slot can interrupt it.
    unsigned limit = in_service.empty() ? kVectorSlots : in_service.back();
    for (unsigned s = 0; s < kVectorSlots && s < limit; ++s) {
        // The channel field is five bits wide, so the shift stays within 0 to 31.
        if ((vect_cntl[s] & kVectCntlEnable) && ((status >> (vect_cntl[s] & kVectCntlChannel)) & 1))
            return s;
    }
    return kVectorSlots;
}

bool Vic::read(uint32_t off, uint32_t* v, Bus& bus, const VicSources& src)
{
    // One word per slot: offset 0x10C is (0x10C - 0x100) / 4 = slot 3.
    if (off >= kVectAddr0 && off < kVectAddr0 + 4 * kVectorSlots) {
        *v = vect_addr[(off - kVectAddr0) / 4];
        return true;
    }
    if (off >= kVectCntl0 && off < kVectCntl0 + 4 * kVectorSlots) {
        *v = vect_cntl[(off - kVectCntl0) / 4];
        return true;
    }
    switch (off) {
        case kIRQStatus:
            *v = irq_status(src);
            return true;
        case kFIQStatus:
            *v = fiq_status(src);
            return true;
        case kRawIntr:
            *v = raw(src);
            return true;
        case kIntSelect:
            *v = int_select;
            return true;
        case kIntEnable:
            *v = int_enable;
            return true;
        case kSoftInt:
            *v = soft_int;
            return true;
        case kProtection:
            *v = protection;
            return true;
        case kDefVectAddr:
            *v = def_vect_addr;
            return true;
        case kVectAddr: {
            // The processor takes the interrupt: the slot is in service until
            // VICVectAddr is written.
            unsigned s = active_slot(src);
            // The default vector is pushed too, as kVectorSlots, so that the write ending the
            // interrupt has an entry to pop. Each read of this register pushes one entry, so it
            // must not be read just to look.
            in_service.push_back(s);
            ++bus.activity;
            *v = s < kVectorSlots ? vect_addr[s] : def_vect_addr;
            return true;
        }
        default:
            return false;
    }
}

bool Vic::write(uint32_t off, uint32_t v, uint32_t mask)
{
    if (off >= kVectAddr0 && off < kVectAddr0 + 4 * kVectorSlots) {
        uint32_t& r = vect_addr[(off - kVectAddr0) / 4];
        r = merge(r, v, mask);
        return true;
    }
    if (off >= kVectCntl0 && off < kVectCntl0 + 4 * kVectorSlots) {
        uint32_t& r = vect_cntl[(off - kVectCntl0) / 4];
        // Keeps the enable bit and the five channel bits.
        r = merge(r, v, mask) & 0x3F;
        return true;
    }
    switch (off) {
        case kIntSelect:
            int_select = merge(int_select, v, mask);
            return true;
        case kIntEnable:
            // Ones set enables and zeros change nothing; clearing goes through kIntEnClr. The soft
            // interrupt pair works the same way.
            int_enable |= v & mask;
            return true;
        case kIntEnClr:
            int_enable &= ~(v & mask);
            return true;
        case kSoftInt:
            soft_int |= v & mask;
            return true;
        case kSoftIntClear:
            soft_int &= ~(v & mask);
            return true;
        case kProtection:
            protection = merge(protection, v, mask) & 1;
            return true;
        case kVectAddr:
            // The value written does not matter. The test is needed because pop_back on an empty
            // vector is undefined.
            if (!in_service.empty())
                in_service.pop_back();
            return true;
        case kDefVectAddr:
            def_vect_addr = merge(def_vect_addr, v, mask);
            return true;
        default:
            return false;
    }
}

}  // namespace sim::periph
