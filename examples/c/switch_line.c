/*
 * Switches line A of the device named by argv[1], or a default serial port, to module 2 channel 5,
 * and prints it as read back.
 */
#include <stdio.h>
#include <tovix.h>

int main(int argc, char **argv) {
    const char *uri = argc > 1 ? argv[1] : "com:/dev/ttyUSB0";
    tovix_set_logging_callback(tovix_logging_callback_stderr_narrow, NULL);
    int handle = tovix_open_device(uri);
    if (handle < 0) return 1;
    channel_for_line_t line = {.ModuleNumber = 2, .ChannelNumber = 5};
    int rc = tovix_set_channel_for_line_a(handle, &line);
    /* After a failed call, line keeps the values set, so the print shows 2 and 5. */
    if (rc == result_ok) rc = tovix_get_channel_for_line_a(handle, &line);
    printf("line A: module %d channel %d (result %d)\n", line.ModuleNumber, line.ChannelNumber, rc);
    tovix_close_device(&handle);
    return rc == result_ok ? 0 : 1;
}
