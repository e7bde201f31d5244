/* Opens serial devices on pseudo-terminals in a fresh process and prints
 * every handle it gets, one a line. Seeds nothing itself. */
#define _XOPEN_SOURCE 600
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <tovix.h>

int main(void) {
    int handles[3];
    int masters[3];
    char uris[3][160];
    for (int i = 0; i < 3; ++i) {
        masters[i] = posix_openpt(O_RDWR | O_NOCTTY);
        if (masters[i] < 0 || grantpt(masters[i]) != 0 || unlockpt(masters[i]) != 0) return 2;
        snprintf(uris[i], sizeof uris[i], "com:%s", ptsname(masters[i]));
        handles[i] = tovix_open_device(uris[i]);
        printf("%d\n", handles[i]);
    }
    for (int i = 0; i < 3; ++i)
        if (tovix_close_device(&handles[i]) != result_ok) return 3;
    int again = tovix_open_device(uris[0]);
    printf("%d\n", again);
    return tovix_close_device(&again) == result_ok ? 0 : 4;
}
