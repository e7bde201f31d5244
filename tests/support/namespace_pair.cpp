/*
 * Builds two network namespaces joined by a veth pair with ip commands run through the shell, and
 * deletes them in the destructor. Names come from the prefix, this process id and a c or s suffix,
 * so concurrent test processes do not clash. in_client and in_server only wrap a command line in
 * ip netns exec.
 */
#include "support/namespace_pair.h"

#include <cstdlib>
#include <unistd.h>

namespace {

bool shell(const std::string &command) { return std::system(command.c_str()) == 0; }

std::vector<std::string> in_namespace(const std::string &ns, const std::vector<std::string> &args) {
    std::vector<std::string> command = {"ip", "netns", "exec", ns};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

} // namespace

NamespacePair::NamespacePair(const std::string &prefix, const std::string &subnet)
    : client_ns(prefix + std::to_string(getpid()) + "c"), server_ns(prefix + std::to_string(getpid()) + "s") {
    // Without root nothing is created, ready() stays false and the destructor deletes nothing.
    if (geteuid() != 0) return;
    created_ = true;
    const std::string &c = client_ns, &s = server_ns;
    // The && chain stops at the first failing command and leaves ready_ false; namespaces already
    // made are still deleted later, because created_ is already set.
    ready_ = shell("ip netns add " + c) && shell("ip netns add " + s) &&
             shell("ip link add " + c + " netns " + c + " type veth peer name " + s + " netns " + s) &&
             shell("ip -n " + c + " addr add " + subnet + ".1/24 dev " + c) &&
             shell("ip -n " + s + " addr add " + subnet + ".2/24 dev " + s) &&
             shell("ip -n " + c + " link set " + c + " up") &&
             shell("ip -n " + s + " link set " + s + " up") && shell("ip -n " + c + " link set lo up") &&
             shell("ip -n " + s + " link set lo up") &&
             // The limited broadcast leaves by the default route.
             shell("ip -n " + c + " route add default dev " + c);
}

NamespacePair::~NamespacePair() {
    if (!created_) return;
    shell("ip netns del " + client_ns + " 2>/dev/null");
    shell("ip netns del " + server_ns + " 2>/dev/null");
}

std::vector<std::string> NamespacePair::in_client(const std::vector<std::string> &args) const {
    return in_namespace(client_ns, args);
}

std::vector<std::string> NamespacePair::in_server(const std::vector<std::string> &args) const {
    return in_namespace(server_ns, args);
}
