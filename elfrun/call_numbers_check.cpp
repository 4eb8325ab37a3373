// Compiled as the library is, and never linked: the build fails if a call
// number elfrun answers differs from the one the library's header makes.
#include "syscall.h"

#include "call_numbers.h"

static_assert(elfrun::SYS_WRITE == SYS_WRITE);
static_assert(elfrun::SYS_OPEN == SYS_OPEN);
static_assert(elfrun::SYS_CLOSE == SYS_CLOSE);
static_assert(elfrun::SYS_READ == SYS_READ);
static_assert(elfrun::SYS_CALL4 == SYS_CALL4);
static_assert(elfrun::SYS_GETCHAR == SYS_GETCHAR);
