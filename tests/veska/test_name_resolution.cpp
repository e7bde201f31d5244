// Name resolution against a name server that never answers: inside a
// network and mount namespace of the test's own (root only), where
// /etc/resolv.conf names a silent server on loopback.
#include "support/private_network.h"
#include "tovix.h"
#include "veska_test_util.h"

#include <cryptopp/cryptlib.h>

#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>

using namespace veska;
using namespace veska_test;

namespace {

bool private_resolver = false;

// Makes this process's /etc/resolv.conf name 127.0.0.1, waiting 30 s for an
// answer; call before any thread starts.
bool enter_private_resolver() {
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (!enter_private_network()) return false;
    char path[] = "/tmp/tovix-resolv-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    const char text[] = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    bool written = write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
    close(fd);
    bool mounted = written && mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    unlink(path); // the mount keeps it
    return mounted;
}

// A name server on 127.0.0.1:53 that takes every query and answers none.
struct SilentNameServer {
    SilentNameServer() {
        udp.create(SOCK_DGRAM);
        udp.bind(53, "127.0.0.1");
    }
    Socket udp;
};

TEST(NameResolution, ASilentNameServerTakesNoMoreThanTheConnectLimit) {
    if (!private_resolver) GTEST_SKIP() << "needs root for namespaces of its own";
    SilentNameServer name_server;
    Socket socket;
    socket.create(SOCK_STREAM);
    std::string error;
    auto start = std::chrono::steady_clock::now();
    try {
        socket.connect("adapter.tovix-test", node_port, 1000);
    } catch (const CryptoPP::Exception &e) {
        error = e.what();
    }
    EXPECT_LT(seconds_since(start), 3.0);
    EXPECT_NE(error.find("no answer resolving adapter.tovix-test within 1000 ms"), std::string::npos)
        << error;
}

// The same through the library: the open's timeout= bounds the resolution.
TEST(NameResolution, AZeMraOpenNamingAHostEndsWithinItsTimeout) {
    if (!private_resolver) GTEST_SKIP() << "needs root for namespaces of its own";
    SilentNameServer name_server;
    auto start = std::chrono::steady_clock::now();
    int handle = tovix_open_device("ze-mra://adapter.tovix-test/5?timeout=1000");
    EXPECT_LT(handle, 0);
    EXPECT_LT(seconds_since(start), 3.0);
}

} // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    private_resolver = enter_private_resolver();
    return RUN_ALL_TESTS();
}
