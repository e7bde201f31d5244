// The ten device commands: each is one request with a fixed-size payload.
#include "commands/handles.h"
#include "logging/log.h"
#include "tovix.h"

#include <cstdio>
#include <cstring>

namespace {

// Runs a getter; the caller's record is written only on success.
// A null record is refused before the device is asked anything.
bool record_given(const void *record, const char *code) {
    if (record != nullptr) return true;
    TLOG_E("%s: no record given", code);
    return false;
}

template <typename Record> int get_record(int handle, const char *what, const char *code, Record *record) {
    if (!record_given(record, code)) return result_error;
    uint8_t response[sizeof(Record)] = {};
    int result = run_device_request(handle, what, code, nullptr, 0, response, sizeof response);
    if (result == result_ok) memcpy(record, response, sizeof response);
    return result;
}

int set_channel(int handle, char line, const char *code, const channel_for_line_t *channel) {
    if (!record_given(channel, code)) return result_error;
    uint8_t request[sizeof(channel_for_line_t)];
    request[0] = channel->ModuleNumber;
    request[1] = channel->ChannelNumber;
    memcpy(request + 2, channel->Reserved, sizeof channel->Reserved);
    // The values sent, so that a refusal says which.
    char what[64];
    snprintf(what, sizeof what, "setting line %c to module %u, channel %u (%s)", line, channel->ModuleNumber,
             channel->ChannelNumber, code);
    return run_device_request(handle, what, code, request, sizeof request, nullptr, 0);
}

int plain_command(int handle, const char *what, const char *code) {
    return run_device_request(handle, what, code, nullptr, 0, nullptr, 0);
}

} // namespace

// The records are packed little-endian payloads on a little-endian host, so
// a byte copy is the member-by-member copy.
extern "C" {

int tovix_get_identity_information(int handle, identity_information_t *info) {
    return get_record(handle, "reading the identity (ginf)", "ginf", info);
}
int tovix_get_chain_structure(int handle, chain_structure_t *chain) {
    return get_record(handle, "reading the chain (gchs)", "gchs", chain);
}
int tovix_get_channel_for_line_a(int handle, channel_for_line_t *channel) {
    return get_record(handle, "reading line A (gcha)", "gcha", channel);
}
int tovix_get_channel_for_line_b(int handle, channel_for_line_t *channel) {
    return get_record(handle, "reading line B (gchb)", "gchb", channel);
}
int tovix_set_channel_for_line_a(int handle, const channel_for_line_t *channel) {
    return set_channel(handle, 'A', "scha", channel);
}
int tovix_set_channel_for_line_b(int handle, const channel_for_line_t *channel) {
    return set_channel(handle, 'B', "schb", channel);
}
int tovix_all_channels_off(int handle) {
    return plain_command(handle, "switching all channels off (aoff)", "aoff");
}
int tovix_save_settings(int handle) { return plain_command(handle, "saving the settings (save)", "save"); }
int tovix_read_settings(int handle) {
    return plain_command(handle, "reading the saved settings (read)", "read");
}
int tovix_reset(int handle) { return plain_command(handle, "resetting the device (rest)", "rest"); }

} // extern "C"
