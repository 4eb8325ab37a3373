// What the reference kernel and the host that starts it under QEMU tell each
// other. Both sides include this header: the kernel (freestanding, i386) and
// elfrun's QEMU engine (host C++).
//
// The host hands over, as multiboot modules (QEMU: -initrd "PATH NAME,...";
// GRUB: module PATH NAME), each named by the last word of its string:
//   image   the program, a static i386 ELF executable
//   files   the files open() may find, as an archive (below); absent: none
//   stdin   the whole of standard input; getchar answers its bytes, then 0
//           for ever. Absent: getchar reads the first serial line (and the
//           PS/2 keyboard where there is no serial line).
// and, on the kernel's command line, words NAME=VALUE (numbers decimal or
// 0x hexadecimal; any word without '=' is ignored, so QEMU's leading kernel
// path does no harm):
//   ss=0x23            the stack segment selector
//   budget=N           instructions the program may run (0: no bound)
//   trace=1            send a call record for every kernel call
//   trace_bytes=32     data bytes a call record carries at most
//   records=1          send records (call and end) on the second serial line
//
// The program's console bytes, exactly, go to the first serial line (COM1,
// port 0x3F8), and to the VGA text screen. Records go to the second serial
// line (COM2, port 0x2F8), each a tag byte then little-endian 32-bit words.
#pragma once

#include <stdint.h>

namespace refkernel {

// The archive of the files module: entries one after another, each
//   u32 name_length, u32 data_length, name bytes (a path relative to the
//   root, '/'-separated, no "." or ".." parts), data bytes,
// then zero bytes up to a multiple of 4; an entry with name_length 0 ends it.

inline constexpr uint8_t record_call = 'C';
inline constexpr uint8_t record_end = 'E';

// After record_call:
//   u32 number, u32 eax, u32 ecx, u32 edx   the call as the program made it
//   u32 result                              EAX handed back
//   u32 failure                             a failure_* value below
//   u32 data_length, then the data bytes    what write wrote, the path open
//                                           named, what read read, the key
//                                           getchar gave (at most trace_bytes,
//                                           none once input has ended)
//   u32 full_length                         how many bytes the data had
enum Failure : uint32_t {
    failure_none = 0,
    failure_no_such_file = 1,
    failure_outside_root = 2,
    failure_not_regular = 3,
    failure_too_many_open = 4,
    failure_bad_address = 5,
    failure_bad_handle = 6,
    failure_end_of_input = 7,
};

// After record_end: u32 how, then
//   end_returned:      u32 eax
//   end_unknown_call:  u32 number
//   end_budget:        u32 instructions run (low), u32 (high)
//   end_fault:         u32 vector, u32 error_code, u32 cr2,
//                      u32 eax, ebx, ecx, edx, esi, edi, ebp, esp, eip, eflags,
//                      u32 cs, ss, ds, es, fs, gs,
//                      u32 code_length (0..16), then that many bytes at EIP
//   end_refused:       u32 message_length, then the message (the loader
//                      refused the image)
enum End : uint32_t {
    end_returned = 1,
    end_unknown_call = 2,
    end_budget = 3,
    end_fault = 4,
    end_refused = 5,
};

}  // namespace refkernel
