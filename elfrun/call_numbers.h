// The kernel calls elfrun answers, by number: the library's own, in
// include/syscall.h, to which call_numbers_check.cpp holds them when the
// project is built. (No includes: the check is compiled as the library is.)
#pragma once

namespace elfrun {

inline constexpr unsigned SYS_WRITE = 0, SYS_OPEN = 1, SYS_CLOSE = 2, SYS_READ = 3, SYS_CALL4 = 4,
                          SYS_GETCHAR = 12;

}  // namespace elfrun
