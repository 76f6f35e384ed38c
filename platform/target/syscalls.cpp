// The system calls newlib-nano expects, for a node with no console, no files
// and no processes. Nothing in the firmware does I/O through the C library;
// these only let the library link without semihosting. The heap is the room
// between the end of .bss and the stack reservation (linker script).
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "vn_chip.h"

extern "C" {

extern char _heap_start[];
extern char _heap_limit[];

void *_sbrk(ptrdiff_t incr);
void _exit(int status) __attribute__((noreturn));
int _write(int file, const char *ptr, int len);
int _read(int file, char *ptr, int len);
int _close(int file);
int _fstat(int file, struct stat *st);
int _isatty(int file);
int _lseek(int file, int offset, int whence);
int _kill(int pid, int sig);
int _getpid(void);

void *_sbrk(ptrdiff_t incr)
{
    static char *heap_end = _heap_start;
    char *prev = heap_end;
    if (incr > _heap_limit - heap_end || incr < _heap_start - heap_end) {
        errno = ENOMEM;
        return reinterpret_cast<void *>(-1);
    }
    heap_end += incr;
    return prev;
}

void _exit(int status)
{
    (void)status;
    for (;;) {
        __NOP();
    }
}

int _write(int file, const char *ptr, int len)
{
    (void)file;
    (void)ptr;
    (void)len;
    errno = ENOSYS;
    return -1;
}

int _read(int file, char *ptr, int len)
{
    (void)file;
    (void)ptr;
    (void)len;
    errno = ENOSYS;
    return -1;
}

int _close(int file)
{
    (void)file;
    errno = EBADF;
    return -1;
}

int _fstat(int file, struct stat *st)
{
    (void)file;
    (void)st;
    errno = EBADF;
    return -1;
}

int _isatty(int file)
{
    (void)file;
    errno = ENOTTY;
    return 0;
}

int _lseek(int file, int offset, int whence)
{
    (void)file;
    (void)offset;
    (void)whence;
    errno = ESPIPE;
    return -1;
}

int _kill(int pid, int sig)
{
    (void)pid;
    (void)sig;
    errno = EINVAL;
    return -1;
}

int _getpid(void)
{
    return 1;
}

}  // extern "C"
