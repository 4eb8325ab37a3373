/*
 * Compares the registers after a call with those kept from before and lists each difference as
 * wanted and found value; an empty string means none.
 */
#include "convention.h"

#include "helpers.h"
#include "x86.h"

namespace elfrun {

std::string broken_convention(const Kept& kept, const Registers& after)
{
    std::string broken;
    auto add = [&](const std::string& what) { broken += (broken.empty() ? "" : ", ") + what; };
    auto expect = [&](const char* name, uint32_t got, uint32_t want) {
        if (got != want)
            add(std::string(name) + " " + hex(want) + " -> " + hex(got));
    };
    expect("ebx", after.ebx, kept.ebx);
    expect("esi", after.esi, kept.esi);
    expect("edi", after.edi, kept.edi);
    expect("ebp", after.ebp, kept.ebp);
    // The return pops the 4-byte return address: 0x1000 must become 0x1004.
    expect("esp", after.esp, kept.esp + 4);
    if (after.eflags & x86::eflags_df)
        add("direction flag left set");
    return broken;
}

}  // namespace elfrun
