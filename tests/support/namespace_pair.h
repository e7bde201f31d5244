// Two network namespaces joined by a veth pair, made by the test itself: the
// only place where tests broadcast. The veth ends are created directly inside
// the namespaces, so nothing ever appears on the machine's own interfaces.
// Needs root.
#pragma once

#include <string>
#include <vector>

class NamespacePair {
  public:
    // Namespaces named after prefix and this process; subnet is the first
    // three parts of a /24 (for example "10.77.0"): .1 the client, .2 the server.
    NamespacePair(const std::string &prefix, const std::string &subnet);
    ~NamespacePair();
    NamespacePair(const NamespacePair &) = delete;
    NamespacePair &operator=(const NamespacePair &) = delete;

    // False when the namespaces could not be made (not root, no support).
    bool ready() const { return ready_; }
    // A command line that runs args inside the client's or the server's namespace.
    std::vector<std::string> in_client(const std::vector<std::string> &args) const;
    std::vector<std::string> in_server(const std::vector<std::string> &args) const;

    const std::string client_ns, server_ns;

  private:
    bool ready_ = false;
    bool created_ = false;
};
