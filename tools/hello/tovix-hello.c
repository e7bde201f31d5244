/* Prints the library version, then opens a URI (first argument, or one with
 * an unknown scheme) with a log callback installed. */
#include <locale.h>
#include <stdio.h>
#include <tovix.h>

static void print_line(int level, const wchar_t *message, void *user_data) {
    (void)user_data;
    printf("log level %d: %ls\n", level, message != NULL ? message : L"(not representable)");
}

int main(int argc, char **argv) {
    const char *uri = argc > 1 ? argv[1] : "foo://nowhere";
    char version[6];
    setlocale(LC_ALL, "");
    tovix_libversion(version);
    printf("libtovix %s\n", version);
    tovix_set_logging_callback(print_line, NULL);
    int handle = tovix_open_device(uri);
    printf("tovix_open_device(\"%s\") = %d\n", uri, handle);
    if (handle >= 0) tovix_close_device(&handle);
    tovix_set_logging_callback(NULL, NULL);
    return 0;
}
