// The machine counts instructions a translation block at a time. Here its
// counts of the library's routines are held against an engine of the test's
// own that counts with a hook on every instruction, from the same memory,
// stack pointer and arguments.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "support/guest.h"

namespace {

// The routine's final ret pops this address, and the emulation ends on reaching it, before
// anything there is executed.
constexpr uint32_t return_address = elfrun::kernel_base;

// The image's pages with the memory a snapshot holds, scratch memory and the
// stack, flat, with a hook that counts every instruction.
class HookedEngine {
public:
    explicit HookedEngine(const std::vector<guest::Snapshot>& memory)
    {
        uc_engine* uc = nullptr;
        check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc));
        // Owned from here on, so that a check that throws further down in the constructor still
        // closes the engine.
        uc_.reset(uc);
        for (const auto& m : guest::image().mappings())
            check(uc_mem_map(uc, m.start, m.end - m.start, UC_PROT_ALL));
        for (const auto& ph : guest::image().loadable())
            if (ph.filesz)
                check(uc_mem_write(uc, ph.vaddr, guest::image().contents(ph).data(), ph.filesz));
        // Mapped before the snapshot is written, since the snapshot may hold scratch memory; the
        // snapshot comes after the image's file contents so that data changed by earlier calls
        // replaces the initial bytes.
        check(uc_mem_map(uc, elfrun::scratch_base, guest::Guest::scratch_size, UC_PROT_ALL));
        for (const auto& s : memory)
            check(uc_mem_write(uc, s.address, s.bytes.data(), s.bytes.size()));
        check(uc_mem_map(uc, elfrun::stack_top - elfrun::stack_size, elfrun::stack_size, UC_PROT_ALL));
        check(uc_mem_map(uc, return_address, 0x1000, UC_PROT_ALL));
        uc_hook hook;
        // A begin above the end (1, 0) makes Unicorn run the hook at every address. The hook keeps
        // a pointer to count_, so the object must not be moved while the engine is in use.
        check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), &count_, 1, 0));
    }

    // Calls entry with the arguments above esp; returns EAX.
    uint32_t call(uint32_t entry, uint32_t esp, const std::vector<uint32_t>& args)
    {
        // The frame a call instruction would leave under cdecl: the return address at esp, the
        // first argument at esp + 4, the next at esp + 8.
        std::vector<uint32_t> frame{return_address};
        frame.insert(frame.end(), args.begin(), args.end());
        check(uc_mem_write(uc_.get(), esp, frame.data(), 4 * frame.size()));
        check(uc_reg_write(uc_.get(), UC_X86_REG_ESP, &esp));
        check(uc_emu_start(uc_.get(), entry, return_address, 0, 0));
        uint32_t eax = 0;
        uc_reg_read(uc_.get(), UC_X86_REG_EAX, &eax);
        return eax;
    }

    uint64_t count() const { return count_; }

private:
    static void check(uc_err err)
    {
        if (err != UC_ERR_OK)
            throw std::runtime_error(uc_strerror(err));
    }
    static void on_code(uc_engine*, uint64_t, uint32_t, void* user) { ++*static_cast<uint64_t*>(user); }

    std::unique_ptr<uc_engine, decltype(&uc_close)> uc_{nullptr, &uc_close};
    uint64_t count_ = 0;
};

TEST(Counting, BlockCountsEqualAHookOnEveryInstruction)
{
    guest::Guest g;
    // The largest use is strcpy of 1024 characters and a terminator at offset 3, which ends at
    // byte 1028.
    const uint32_t buffer = g.alloc(2048);
    std::vector<std::pair<std::string, std::vector<uint32_t>>> calls;

    for (const bench_case& w : bench_workload) {
        std::vector<uint32_t> slots;
        // A slot with text becomes the guest address of a copy of it; one without is passed as its
        // plain value.
        for (unsigned i = 0; i < w.count; ++i)
            slots.push_back(w.slots[i].text ? g.str(w.slots[i].text) : w.slots[i].value);
        // Room for four slots. On 32-bit x86 a va_list is a pointer to consecutive stack words, so
        // this array serves as one for vsnprintf, while sprintf gets the same slots as arguments.
        uint32_t list = g.alloc(16);
        for (size_t i = 0; i < slots.size(); ++i)
            g.machine.write32(list + 4 * static_cast<uint32_t>(i), slots[i]);
        calls.push_back({"vsnprintf", {buffer, 256, g.str(w.format), list}});
        std::vector<uint32_t> args{buffer, g.str(w.format)};
        args.insert(args.end(), slots.begin(), slots.end());
        calls.push_back({"sprintf", args});
    }
    // Strings at every alignment and of lengths around a word's.
    std::string text;
    // Longer than the largest substring taken below, 1024 + 3 characters.
    for (int i = 0; i < 1100; ++i)
        text += static_cast<char>('a' + i % 26);
    const uint32_t long_text = g.str(text);
    for (uint32_t length : {0u, 1u, 3u, 4u, 5u, 16u, 17u, 1024u})
        for (uint32_t offset = 0; offset < 4; ++offset) {
            // The extra offset characters leave exactly length of them from s + offset on: for
            // length 4 and offset 3 the string has 7, and 4 remain.
            uint32_t s = g.str(text.substr(0, length + offset));
            calls.push_back({"strlen", {s + offset}});
            calls.push_back({"strcmp", {s + offset, long_text + offset}});
            calls.push_back({"memcmp", {s + offset, long_text + offset, length}});
            calls.push_back({"strcasecmp", {s + offset, long_text}});
            calls.push_back({"memset", {buffer + offset, 'x', length}});
            calls.push_back({"memcpy", {buffer + offset, s, length}});
            calls.push_back({"strcpy", {buffer + offset, s + offset}});
            // strcat needs 2 + length + 1 bytes here. Each call gets a target of its own, because
            // it is prepared now but run only in the loop at the end.
            uint32_t onto = g.alloc(length + 8);
            // The length 3 takes in the terminator after "ab", which strcat has to find.
            g.machine.write(onto, std::string_view("ab", 3));
            calls.push_back({"strcat", {onto, s + offset}});
        }
    calls.push_back({"strtok", {g.str("a,b;;c"), g.str(",;")}});
    // The null pointer continues the string of the call before, so these two have to stay in this
    // order.
    calls.push_back({"strtok", {0, g.str(",;")}});

    for (const auto& [routine, args] : calls) {
        SCOPED_TRACE(routine + " with " + std::to_string(args.size()) + " arguments, the first " +
                     std::to_string(args.empty() ? 0 : args[0]));
        // Taken before the machine runs the routine, which may change memory. Started from the
        // state afterwards, the hooked engine would do other work: the second strtok, for one,
        // would go on from a later token.
        auto before = g.snapshot();
        uint32_t eax = guest::returned(g.machine.call(g.machine.address_of(routine), args), g.machine);
        HookedEngine hooked(before);
        EXPECT_EQ(hooked.call(g.machine.address_of(routine), g.machine.entry_registers().esp, args), eax);
        EXPECT_EQ(g.machine.instructions(), hooked.count());
    }
}

}  // namespace
