// A node in a process of its own, for the tests that need one: discovery
// inside network namespaces, and processes that exit with links open.
//
//   veska_peer server SECONDS   server node that echoes data; prints "ready"
//   veska_peer discover         client by broadcast: sends "ping", expects it back
//   veska_peer exit-keep        two nodes linked on loopback, never destroyed, then exit
//   veska_peer exit-destroy     the same with the nodes destroyed at exit
#include "veska/veska.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

using namespace veska;

namespace {

Veska *echo_node = nullptr;
std::atomic<int> echoed{0};
std::atomic<bool> udp_failure_logged{false};

void echo(uint32_t id, std::vector<uint8_t> data) { echo_node->send_data(id, std::move(data)); }

void count_echo(uint32_t, std::vector<uint8_t> data) {
    if (data == std::vector<uint8_t>{'p', 'i', 'n', 'g'}) ++echoed;
}

// The link library on its own: its lines come through its log sink.
bool want_all(log_level) { return true; }
void watch_log(log_level, const char *line) {
    if (strstr(line, "Error creating and/or initializing connection in connect() over udp"))
        udp_failure_logged = true;
}
const log_sink watching{want_all, watch_log};

bool wait_for(const std::atomic<int> &value, int target, int ms) {
    for (int waited = 0; value < target; waited += 10) {
        if (waited > ms) return false;
        sleep_ms(10);
    }
    return true;
}

int serve(int seconds) {
    Veska node("", true);
    echo_node = &node;
    node.set_handler(echo);
    node.connect();
    printf("ready\n");
    fflush(stdout);
    sleep_ms(static_cast<uint64_t>(seconds) * 1000);
    return 0;
}

// 0: echoed; 1: no answer to the broadcast (and its failure logged); 2: no echo.
int discover() {
    set_log_sink(&watching);
    Veska node("", false);
    node.set_handler(count_echo);
    auto start = std::chrono::steady_clock::now();
    uint32_t id = node.connect("");
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("elapsed %.2f\n", elapsed);
    if (id == 0) return udp_failure_logged ? 1 : 3;
    node.send_data(id, {'p', 'i', 'n', 'g'});
    return wait_for(echoed, 1, 5000) ? 0 : 2;
}

// Links the two nodes and exchanges one message.
bool link(Veska &server, Veska &client) {
    echo_node = &server;
    server.set_handler(echo);
    client.set_handler(count_echo);
    server.connect();
    uint32_t id = client.connect("127.0.0.1");
    if (id == 0) return false;
    client.send_data(id, {'p', 'i', 'n', 'g'});
    return wait_for(echoed, 1, 5000);
}

int exit_keep() {
    Veska *server = new Veska("", true);
    Veska *client = new Veska("", false);
    return link(*server, *client) ? 0 : 1;
}

int exit_destroy() {
    static Veska server("", true);
    static Veska client("", false);
    return link(server, client) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "server" && argc > 2) return serve(atoi(argv[2]));
    if (mode == "discover") return discover();
    if (mode == "exit-keep") return exit_keep();
    if (mode == "exit-destroy") return exit_destroy();
    fprintf(stderr, "usage: veska_peer server SECONDS | discover | exit-keep | exit-destroy\n");
    return 64;
}
