// The process-wide handle table and the common frame of every device export.
#pragma once

#include <cstdint>
#include <functional>

// Looks the handle up and runs one request on its device. The device cannot
// be destroyed by a concurrent close while the request runs. A failure ends
// with one error line: what (for example "reading line A (gcha)"), the
// device's URI and the cause.
int run_device_request(int handle, const char *what, const char *code, const uint8_t *request,
                       uint8_t request_len, uint8_t *response, uint8_t response_len);

// Draws handles until one is not taken; gives -1 after handle_draws draws, so
// a full (or nearly full) table fails an open instead of looping under its lock.
constexpr int handle_draws = 1000;
int draw_free_handle(const std::function<bool(int)> &taken, const std::function<int()> &draw);
