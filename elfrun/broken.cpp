/*
 * Turns rule names into flags of BrokenRules through one table that pairs each name with a member
 * pointer. Setting a rule searches the table and the listing walks it, so both know the same
 * names. A new rule needs a flag in the struct and a row here.
 */
#include "broken.h"

#include <iterator>

namespace elfrun {

namespace {

struct Rule {
    const char* name;
    bool BrokenRules::*flag;
};

constexpr Rule rules[] = {
    {"bss-not-zeroed", &BrokenRules::bss_not_zeroed},
    {"bss-tail-not-zeroed", &BrokenRules::bss_tail_not_zeroed},
    {"rodata-page-lost", &BrokenRules::rodata_page_lost},
    {"data-not-loaded", &BrokenRules::data_not_loaded},
    {"headers-not-loaded", &BrokenRules::headers_not_loaded},
    {"enter-past-first-byte", &BrokenRules::enter_past_first_byte},
    {"misalign-stack", &BrokenRules::misalign_stack},
    {"no-return-address", &BrokenRules::no_return_address},
    {"entry-df-set", &BrokenRules::entry_df_set},
    {"wrong-ds", &BrokenRules::wrong_ds},
    {"clobber-esi", &BrokenRules::clobber_esi},
    {"clobber-edi", &BrokenRules::clobber_edi},
    {"clobber-ebp", &BrokenRules::clobber_ebp},
    {"clobber-esp", &BrokenRules::clobber_esp},
    {"call-sets-df", &BrokenRules::call_sets_df},
    {"open-fails-minus-one", &BrokenRules::open_fails_minus_one},
    {"same-handle", &BrokenRules::same_handle},
    {"short-read", &BrokenRules::short_read},
    {"read-overrun", &BrokenRules::read_overrun},
    {"page-end-refused", &BrokenRules::page_end_refused},
    {"lose-key", &BrokenRules::lose_key},
    {"code-writable", &BrokenRules::code_writable},
    {"stack-executable", &BrokenRules::stack_executable},
    {"data-executable", &BrokenRules::data_executable},
    {"kernel-readable", &BrokenRules::kernel_readable},
    {"privileged-ignored", &BrokenRules::privileged_ignored},
    {"vectors-served", &BrokenRules::vectors_served},
    {"unknown-call-ignored", &BrokenRules::unknown_call_ignored},
};

}  // namespace

bool break_rule(BrokenRules& broken, std::string_view name)
{
    for (const Rule& r : rules)
        if (name == r.name) {
            // Only this flag changes, so repeated calls add up.
            broken.*r.flag = true;
            return true;
        }
    return false;
}

std::string broken_rule_names()
{
    std::string names;
    size_t column = 0;
    for (const Rule& r : rules) {
        const size_t width = std::char_traits<char>::length(r.name) + 1;  // the name and "," or newline
        // The 1 is the blank before the name. The first four names fill 17, 38, 56 and 73 columns;
        // headers-not-loaded would reach 73 + 1 + 19 = 93, so it starts a new line.
        if (column && column + 1 + width > 80) {
            names += '\n';
            column = 0;
        }
        // The last row is known by its address, so r must remain a reference into the table.
        names.append(column ? " " : "  ").append(r.name).append(&r == std::end(rules) - 1 ? "\n" : ",");
        column += (column ? 1 : 2) + width;
    }
    return names;
}

}  // namespace elfrun
