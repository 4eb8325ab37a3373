/*
 * Classifies the 128 ASCII characters by a constant table of class bits, indexed by character code
 * and tested with a mask, as fold() in string.cpp does.
 */
#include <ctype.h>

namespace {
constexpr unsigned char U = CT_UPPER, L = CT_LOWER, D = CT_DIGIT, C = CT_CONTROL,
                        P = CT_PUNCT, S = CT_SPACE, X = CT_HEX;
}

// An index must be 0-127, so a byte of 128 or more needs a range check first. Classes combine: 'F'
// (70) is U|X but 'G' (71) only U; tab (9) is C|S but space (32) only S.
extern "C" constinit const unsigned char _ctype[128] = {
    C, C, C, C, C, C, C, C, /*   0-  7 */
    C, C|S, C|S, C|S, C|S, C|S, C, C, /*   8- 15 */
    C, C, C, C, C, C, C, C, /*  16- 23 */
    C, C, C, C, C, C, C, C, /*  24- 31 */
    S, P, P, P, P, P, P, P, /*  32- 39 */
    P, P, P, P, P, P, P, P, /*  40- 47 */
    D|X, D|X, D|X, D|X, D|X, D|X, D|X, D|X, /*  48- 55 */
    D|X, D|X, P, P, P, P, P, P, /*  56- 63 */
    P, U|X, U|X, U|X, U|X, U|X, U|X, U, /*  64- 71 */
    U, U, U, U, U, U, U, U, /*  72- 79 */
    U, U, U, U, U, U, U, U, /*  80- 87 */
    U, U, U, P, P, P, P, P, /*  88- 95 */
    P, L|X, L|X, L|X, L|X, L|X, L|X, L, /*  96-103 */
    L, L, L, L, L, L, L, L, /* 104-111 */
    L, L, L, L, L, L, L, L, /* 112-119 */
    L, L, L, P, P, P, P, C, /* 120-127 */
};
