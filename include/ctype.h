/* Character classes of the 7-bit codes 0-127. */
#ifndef CTYPE_H
#define CTYPE_H

#ifdef __cplusplus
extern "C" {
#endif

#define CT_UPPER 0x01
#define CT_LOWER 0x02
#define CT_DIGIT 0x04
#define CT_CONTROL 0x08
#define CT_PUNCT 0x10
#define CT_SPACE 0x20
#define CT_HEX 0x40

/* One entry per code 0-127; codes of 128 or more belong to no class. */
extern const unsigned char _ctype[128];

#ifdef __cplusplus
}
#endif

#endif
