// The process-wide handle table and the common frame of every device export.
#pragma once

#include <cstdint>

// Looks the handle up and runs one request on its device. The device cannot
// be destroyed by a concurrent close while the request runs.
int run_device_request(int handle, const char *code, const uint8_t *request, uint8_t request_len,
                       uint8_t *response, uint8_t response_len);
