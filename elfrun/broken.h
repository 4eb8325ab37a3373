// Rules of the kernel and its loader that elfrun can be told to break, one
// named way each (--break RULE), so that a kernel developer sees what a kit
// image reports for that mistake, and the kit's checks are seen to catch
// it. All are off unless asked for.
#pragma once

#include <string>
#include <string_view>

namespace elfrun {

struct BrokenRules {
    // The loader.
    bool bss_not_zeroed = false;       // memory past a segment's file bytes holds 0xA5
    bool bss_tail_not_zeroed = false;  // ... up to the end of the page of the last file byte
    bool rodata_page_lost = false;     // the file bytes of read-only data past its first 4 KiB, up
                                       // to 4 KiB of them, left zero
    bool data_not_loaded = false;      // writable segments' file bytes left out (zero)
    bool headers_not_loaded = false;   // the segment at file offset 0 left zero
    bool enter_past_first_byte = false;  // entered 5 bytes past the entry point
    // The entry.
    bool misalign_stack = false;       // ESP 4 lower: the return address on a 16-byte boundary
    bool no_return_address = false;    // 0 where the return address belongs
    bool entry_df_set = false;         // entered with the direction flag set
    bool wrong_ds = false;             // DS and ES another ring-3 data selector than SS
    // Every call.
    bool clobber_esi = false, clobber_edi = false, clobber_ebp = false;
    bool clobber_esp = false;          // ESP 4 lower after a call
    bool call_sets_df = false;         // a call returns with the direction flag set
    bool open_fails_minus_one = false; // a failed open answers 0xFFFFFFFF, not 0
    bool same_handle = false;          // every open answers the same handle
    bool short_read = false;           // a read of more than 1 byte moves one fewer
    bool read_overrun = false;         // a read stores a 0 byte past its count
    bool page_end_refused = false;     // a read into a buffer that ends at a page end fails
    bool lose_key = false;             // getchar drops the key after each it answers
    // What the kernel must enforce.
    bool code_writable = false, stack_executable = false, data_executable = false;
    bool kernel_readable = false;      // the kernel's pages readable from ring 3
    bool privileged_ignored = false;   // a privileged instruction skipped as if it had run
    bool vectors_served = false;       // int N, N >= 0x20, answered as int 0x80
    bool unknown_call_ignored = false; // an unknown call answers 0xFFFFFFFF and returns
};

// Sets the rule named `name` broken; false if there is no such rule.
bool break_rule(BrokenRules& rules, std::string_view name);

// The rules' names in the order above, ", " between them, in lines of at
// most 80 columns, each begun by two blanks and ended by a newline.
std::string broken_rule_names();

}  // namespace elfrun
