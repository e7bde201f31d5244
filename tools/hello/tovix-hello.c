/* Prints the library version, then opens a URI (first argument, or one with
 * an unknown scheme) with a log callback installed. */
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <tovix.h>

/* Installed as the library's log callback; a null message is printed as a placeholder rather than
   passed to %ls. */
static void print_line(int level, const wchar_t *message, void *user_data) {
    (void)user_data;
    printf("log level %d: %ls\n", level, message != NULL ? message : L"(not representable)");
}

int main(int argc, char **argv) {
    const char *uri = argc > 1 ? argv[1] : "foo://nowhere";
    char version[6];
    /* Takes the locale from the environment, so %ls can convert non-ASCII wide characters in log
       messages to multibyte output. */
    setlocale(LC_ALL, "");
    /* The version is read before the options are checked, so --version can print it. */
    tovix_libversion(version);
    if (argc > 1 && strcmp(argv[1], "--help") == 0) {
        printf(
            "usage: tovix-hello [URI]\nprints the library version, then opens URI (default foo://nowhere)\n"
            "with a log callback that prints the library's log lines\n");
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printf("tovix-hello (libtovix) %s\n", version);
        return 0;
    }
    /* Anything else starting with a dash, or a second argument, is a usage error with exit status
       2. */
    if (argc > 2 || (argc > 1 && argv[1][0] == '-')) {
        fprintf(stderr, "tovix-hello: %s\nusage: tovix-hello [URI]  (tovix-hello --help)\n",
                argc > 2 ? "more than one URI" : "unknown option");
        return 2;
    }
    printf("libtovix %s\n", version);
    tovix_set_logging_callback(print_line, NULL);
    int handle = tovix_open_device(uri);
    printf("tovix_open_device(\"%s\") = %d\n", uri, handle);
    if (handle >= 0) tovix_close_device(&handle);
    tovix_set_logging_callback(NULL, NULL);
    return 0;
}
