// A global object with a constructor, which nothing runs: the image is
// entered at _start, and the object keeps its zero-filled bytes.
#include <stdio.h>
#include <string.h>

struct Banner {
    explicit Banner(const char* text) : text(text), len(strlen(text)) {}
    const char* text;
    size_t len;
};

static Banner banner("hello");

extern "C" int _start(void)
{
    printf("banner.len=%u\n", static_cast<unsigned>(banner.len));
    return 0;
}
