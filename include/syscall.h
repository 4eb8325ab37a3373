/* Kernel calls: int 0x80, call number in EBX, arguments in EAX, ECX, EDX,
   result in EAX.  The kernel keeps ESI, EDI, EBP and ESP, and may leave
   anything in EBX, ECX and EDX.  Every call is treated as reading and
   writing memory, so buffers handed to the kernel are complete before the
   call and read only after it. */
#ifndef SYSCALL_H
#define SYSCALL_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SYS_WRITE = 0,
    SYS_OPEN = 1,
    SYS_CLOSE = 2,
    SYS_READ = 3,
    SYS_CALL4 = 4,
    SYS_GETCHAR = 12
};

/* One inline sequence per call: the registers a call uses are loaded, the
   others are only declared as changed. */
static inline void sys_write(const void *bytes, unsigned int count)
{
    unsigned int a = (unsigned int)bytes, b = SYS_WRITE, c = count;
    __asm__ volatile("int $0x80" : "+a"(a), "+b"(b), "+c"(c) : : "edx", "memory");
}

/* Returns a handle; only 0 means failure. */
static inline unsigned int sys_open(const char *path)
{
    unsigned int a = (unsigned int)path, b = SYS_OPEN, c = 0;
    __asm__ volatile("int $0x80" : "+a"(a), "+b"(b), "+c"(c) : : "edx", "memory");
    return a;
}

static inline void sys_close(unsigned int handle)
{
    unsigned int a = handle, b = SYS_CLOSE;
    __asm__ volatile("int $0x80" : "+a"(a), "+b"(b) : : "ecx", "edx", "memory");
}

static inline void sys_read(void *dest, unsigned int count, unsigned int handle)
{
    unsigned int a = (unsigned int)dest, b = SYS_READ, c = count, d = handle;
    __asm__ volatile("int $0x80" : "+a"(a), "+b"(b), "+c"(c), "+d"(d) : : "memory");
}

static inline void sys_call4(unsigned int value)
{
    unsigned int a = value, b = SYS_CALL4;
    __asm__ volatile("int $0x80" : "+a"(a), "+b"(b) : : "ecx", "edx", "memory");
}

/* The key is in the low 8 bits; the rest of the result means nothing. */
static inline unsigned int sys_getchar(void)
{
    unsigned int a, b = SYS_GETCHAR;
    __asm__ volatile("int $0x80" : "=a"(a), "+b"(b) : : "ecx", "edx", "memory");
    return a;
}

/* The SS selector, zero-extended to 32 bits. */
unsigned short getSS(void);

#ifdef __cplusplus
}
#endif

#endif
