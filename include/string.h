/* Byte and string routines. */
#ifndef STRING_H
#define STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* strlen and strcmp read whole aligned words, though none past the word
   that holds a terminator; memcmp reads nothing outside its n bytes. */
size_t strlen(const char *s);
char *strcpy(char *s1, const char *s2);
char *strcat(char *s1, const char *s2);
void *memset(void *s, int c, size_t n);
/* Copies upwards, whole words first: the blocks must not overlap. */
void *memcpy(void *s1, const void *s2, size_t n);

int strcmp(const char *s1, const char *s2);
int strcasecmp(const char *s1, const char *s2);
int memcmp(const void *s1, const void *s2, size_t n);

char *strtok(char *s1, const char *s2);

#ifdef __cplusplus
}
#endif

#endif
