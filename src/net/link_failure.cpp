/*
 * Turns the exception the link node threw while opening a connection into a sentence a user can
 * act on. link_failure_cause rethrows the stored exception: socket errors are classified by their
 * operation and the system error number in socket_cause, while other exceptions are classified by
 * their exact message text. An empty host means the adapter was sought by discovery, which changes
 * both the wording and which causes apply.
 */
#include "net/link_failure.h"

#include <veska/veska.h>

#include <cryptopp/cryptlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

const std::string use_address = "use ze-mra://HOST/SERIAL to name the adapter";

// Formats the adapter's address as host:port, using the node's fixed port.
std::string adapter_at(const std::string &host) { return host + ":" + std::to_string(veska::node_port); }

// The node's socket failures carry the operation and the system's error number.
std::string socket_cause(const std::string &host, const CryptoPP::OS_Error &e) {
    const std::string &operation = e.GetOperation();
    const int error = e.GetErrorCode();
    // A failed getaddrinfo is a name-resolution failure, so it is checked first, before the
    // discovery branch.
    if (operation == "getaddrinfo")
        return "cannot resolve host \"" + host + "\": is the name right? An IPv4 address works too (" +
               e.what() + ")";
    if (host.empty()) {
        // Discovery binds the node's port locally; if that port is already taken here, another
        // node is likely listening on this host.
        if (operation == "bind" && error == EADDRINUSE)
            return "discovery cannot listen: port " + std::to_string(veska::node_port) +
                   " is taken on this host, so an adapter probably runs here: " + use_address;
        if (error == ENETUNREACH || error == EHOSTUNREACH)
            return "no route to the broadcast address 255.255.255.255: connect this host to a network, or " +
                   use_address;
        return "discovery failed (" + std::string(e.what()) + "): " + use_address;
    }
    if (operation == "connect" && error == ECONNREFUSED)
        return "nothing listens on " + adapter_at(host) + ": is tovix-adapter running there?";
    if (operation == "connect")
        return adapter_at(host) + " cannot be reached (" + strerror(error) +
               "): is the address right and the adapter switched on?";
    // A failed receive or send yields an empty text, which link_failure_cause reads as the adapter
    // refusing this client's user.
    if (operation == "receive" || operation == "send") return "";
    return e.what();
}

// Closed by the adapter in the middle of the initial exchange: it did not
// know this client's user, or holds another key for it.
std::string refused(const std::string &host) {
    return "the adapter " + (host.empty() ? std::string("found by discovery") : "at " + host) +
           " refused this client's user root-user (unknown there, or with another key): build both with the "
           "same TOVIX_KEY_ROOT_USER, or serve a key file made with tovix-keys create --builtin-users";
}

} // namespace

std::string link_failure_cause(const std::string &host, std::exception_ptr failure) {
    try {
        // A null failure skips the rethrow and falls through to the generic sentence at the end.
        if (failure) std::rethrow_exception(failure);
    } catch (const CryptoPP::OS_Error &e) {
        std::string cause = socket_cause(host, e);
        return cause.empty() ? refused(host) : cause;
    } catch (const std::exception &e) {
        const std::string what = e.what();
        // These checks compare exact library messages; any other text falls through to the generic
        // sentence with the message appended.
        if (what == "Error receiving packet.") return refused(host);
        if (what == "Timeout waiting for broadcast reply.")
            return "no adapter answered the discovery broadcast: is one on this network? Or " + use_address;
        if (what == "Error establishing connection.")
            return adapter_at(host) + " did not accept the connection in time: is the address right?";
        return "the link to the adapter could not be opened: " + what;
    }
    return "the link to the adapter could not be opened";
}
