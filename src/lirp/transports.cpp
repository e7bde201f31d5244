/*
 * Holds the transport table and looks rows up in it. Each row's create lambda picks out the URI
 * fields its transport needs, so the device layer calls every transport through one signature.
 * Both lookups scan forward until the null-scheme row and return the first match.
 */
#include "lirp/transports.h"

#include "lirp/uri.h"

#include <strings.h>

// In the order the messages list them.
const lirp_transport_t lirp_transports[] = {
    {"com", lirp_kind_serial, "serial", "com:/dev/ttyUSB0",
     [](const lirp_uri_t &uri, const lirp_device_options_t *options) {
         // com:/dev/ttyUSB0 has no '//', so the parser leaves the whole rest in path.
         return lirp_device_serial_create(uri.path, options);
     },
     lirp_device_serial_send_request, lirp_device_serial_destroy},
    {"udp", lirp_kind_udp, "udp", "udp://HOST:PORT",
     [](const lirp_uri_t &uri, const lirp_device_options_t *options) {
         return lirp_device_udp_create(uri.host, uri.port, options);
     },
     lirp_device_udp_send_request, lirp_device_udp_destroy},
    {"ze-mra", lirp_kind_network, "zemra", "ze-mra://HOST/SERIAL",
     [](const lirp_uri_t &uri, const lirp_device_options_t *options) {
         return lirp_device_zemra_create(uri.host, uri.path, options);
     },
     lirp_device_zemra_send_request, lirp_device_zemra_destroy},
    {nullptr, lirp_kind_unknown, nullptr, nullptr, nullptr, nullptr, nullptr},
};

const lirp_transport_t *lirp_transport_of_scheme(const char *scheme) {
    for (const lirp_transport_t *row = lirp_transports; row->scheme != nullptr; ++row)
        if (strcasecmp(scheme, row->scheme) == 0) return row;
    return nullptr;
}

const lirp_transport_t *lirp_transport_of_kind(lirp_device_kind kind) {
    for (const lirp_transport_t *row = lirp_transports; row->scheme != nullptr; ++row)
        if (row->kind == kind) return row;
    return nullptr;
}
