/*
 * Test helpers for a secure link node: hex and text byte builders, loopback TCP socket pairs,
 * connections preloaded with a key and IV, and frames sealed by hand with AES-GCM. Node handlers
 * are plain functions, so they write into process-wide Events and Reports recorders under a mutex
 * and wake waiting tests through a condition variable. make_server and make_client reset a
 * recorder before installing its handlers, so a test starts from empty records. ScriptedPeer
 * drives the client side of the preamble and the initial exchange packet by packet. A few /proc
 * and malloc probes let tests watch descriptors and memory for leaks.
 */
#include "veska_test_util.h"

#include "node_state.h"
#include "tovix.h"

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>

#include <arpa/inet.h>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veska_test {

using namespace veska;

// Reads two hex digits at a time, so "0aff" gives {0x0a, 0xff}; an odd trailing digit is dropped,
// and std::stoi throws when a pair starts with no hex digit.
bytes from_hex(const std::string &hex) {
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

bytes text_bytes(const std::string &text) { return bytes(text.begin(), text.end()); }

// Atomic, so threads calling at once still get distinct ids; it counts up from 0xE0000000 on each
// call.
uint32_t next_test_id() {
    static std::atomic<uint32_t> next{0xE0000000u};
    return next++;
}

// Binding to port 0 lets the kernel pick a free port, and getsockname reads it back. The listen
// backlog of 1 holds a's connect until accept hands the server end to b.
SocketPair::SocketPair() : a(new Socket), b(new Socket) {
    Socket listener;
    listener.create(SOCK_STREAM);
    listener.bind(0, "127.0.0.1");
    listener.listen(1);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener.fd(), reinterpret_cast<sockaddr *>(&address), &length);
    a->create(SOCK_STREAM);
    a->connect("127.0.0.1", ntohs(address.sin_port));
    listener.accept(*b);
}

// The connection takes over sock. The same 16 key bytes and IV serve both directions, so two such
// connections with equal arguments can talk to each other.
std::unique_ptr<Connection> keyed_connection(Socket *sock, const aes_key_t &key, const bytes &iv,
                                             bool inits_connect) {
    std::unique_ptr<Connection> c(new Connection(nullptr, sock, next_test_id(), inits_connect));
    memcpy(c->link->send_key.data(), key.data(), 16);
    memcpy(c->link->recv_key.data(), key.data(), 16);
    memcpy(c->link->send_iv.data(), iv.data(), 16);
    memcpy(c->link->recv_iv.data(), iv.data(), 16);
    return c;
}

// Uses Crypto++ GCM with no associated data. The output is the ciphertext, then a 16-byte tag, so
// an 8-byte plaintext gives 24 bytes.
bytes seal(const aes_key_t &key, const bytes &iv, const bytes &plain) {
    CryptoPP::GCM<CryptoPP::AES>::Encryption cipher;
    cipher.SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
    bytes out(plain.size() + 16);
    cipher.EncryptAndAuthenticate(out.data(), out.data() + plain.size(), 16, iv.data(),
                                  static_cast<int>(iv.size()), nullptr, 0, plain.data(), plain.size());
    return out;
}

// The header is sealed under iv, and its 16-byte tag becomes the IV for the payload. With an
// 8-byte header and a 5-byte payload the frame is 24 + 21 = 45 bytes.
bytes sealed_frame(const aes_key_t &key, const bytes &iv, const bytes &header, const bytes &payload) {
    bytes frame = seal(key, iv, header);
    bytes sealed_payload = seal(key, bytes(frame.end() - 16, frame.end()), payload);
    frame.insert(frame.end(), sealed_payload.begin(), sealed_payload.end());
    return frame;
}

// pred runs before the first check of the deadline, so a condition already true returns true even
// with ms of 0. After the deadline passes it returns false without calling pred again.
bool eventually(const std::function<bool()> &pred, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Records the calling thread as the test thread, which record_disc never blocks.
void Events::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    data.clear();
    disconnects.clear();
    block_id = no_id;
    released = false;
    test_thread = std::this_thread::get_id();
}

size_t Events::disconnects_of(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<size_t>(std::count(disconnects.begin(), disconnects.end(), id));
}

bool Events::wait_data(size_t count, int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return data.size() >= count; });
}

// std::count returns a signed difference type, hence the cast of count.
bool Events::wait_disconnects(uint32_t id, size_t count, int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        return std::count(disconnects.begin(), disconnects.end(), id) >= static_cast<long>(count);
    });
}

namespace {

// Notifies under the lock, so a waiter cannot miss the new entry between testing its predicate and
// sleeping.
void record_data(Events &events, uint32_t id, bytes data) {
    std::lock_guard<std::mutex> lock(events.mutex);
    events.data.emplace_back(id, std::move(data));
    events.cv.notify_all();
}

// The id is recorded and waiters woken before any blocking, so a test can see the disconnect and
// then decide when to set released. The wait gives up after 20 seconds.
void record_disc(Events &events, uint32_t id) {
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        events.disconnects.push_back(id);
        events.cv.notify_all();
    }
    // Holds the receive thread (and with it the thread's connection object).
    if (id == events.block_id && std::this_thread::get_id() != events.test_thread)
        eventually([&] { return events.released.load(); }, 20000);
}

} // namespace

Events &server_events() {
    static Events events;
    return events;
}

Events &client_events() {
    static Events events;
    return events;
}

void on_server_data(uint32_t id, bytes data) { record_data(server_events(), id, std::move(data)); }
void on_server_disc(uint32_t id) { record_disc(server_events(), id); }
void on_client_data(uint32_t id, bytes data) { record_data(client_events(), id, std::move(data)); }
void on_client_disc(uint32_t id) { record_disc(client_events(), id); }

Reports &server_reports() {
    static Reports reports;
    return reports;
}

void on_server_report(const std::string &line) {
    Reports &r = server_reports();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.lines.push_back(line);
}

void Reports::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    lines.clear();
}

std::vector<std::string> Reports::containing(const std::string &piece) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> found;
    for (const std::string &line : lines)
        if (line.find(piece) != std::string::npos) found.push_back(line);
    return found;
}

// The count is the number after the first space, e.g. "refused 12 connections" adds 12; std::stoul
// throws when no number follows.
unsigned long Reports::counted(const std::string &piece) {
    unsigned long total = 0;
    for (const std::string &line : containing(piece))
        total += std::stoul(line.substr(line.find(' ') + 1));
    return total;
}

bool Reports::wait_for(const std::string &piece, int ms) {
    return eventually([&] { return !containing(piece).empty(); }, ms);
}

// Port 0 lets the kernel pick the local port on source, and the connection goes to the node port
// on 127.0.0.1.
std::unique_ptr<Socket> connect_from(const char *source) {
    std::unique_ptr<Socket> s(new Socket);
    s->create(SOCK_STREAM);
    s->bind(0, source);
    s->connect("127.0.0.1", node_port);
    return s;
}

// keyed_connection takes ownership of the released socket. The IV comes from rand(), so it repeats
// across runs unless the test seeds rand.
ScriptedPeer::ScriptedPeer(const user_t &identity, bool exchange, const char *source) {
    Socket *s = connect_from(source).release();
    bytes iv(16);
    for (size_t i = 0; i < iv.size(); ++i)
        iv[i] = static_cast<uint8_t>(rand());
    connection = keyed_connection(s, identity.key, iv);
    // The preamble is raw bytes, the user id and then the IV, sent before any packet is framed.
    s->send_all(identity.uid.data(), identity.uid.size());
    s->send_all(iv.data(), iv.size());
    if (!exchange) return;
    connection->send_packet(PacketInitRequest, text_bytes("scripted"));
    // EXPECT_EQ marks a failure but lets the constructor go on, so the later steps still run after
    // a wrong reply.
    EXPECT_EQ(connection->recv_packet().type, PacketInitReply);
    connection->send_packet(PacketInitConfirm, bytes());
    EXPECT_EQ(connection->recv_packet().type, PacketInitConfirm);
}

// Only the server gets a report recorder and calls connect(); make_client leaves connecting to the
// test.
std::unique_ptr<Veska> make_server() {
    server_events().reset();
    std::unique_ptr<Veska> node(new Veska("", true));
    node->set_handler(on_server_data);
    node->set_discnotify(on_server_disc);
    server_reports().reset();
    node->set_report_handler(on_server_report);
    node->set_nodename("server");
    node->connect();
    return node;
}

std::unique_ptr<Veska> make_client() {
    client_events().reset();
    std::unique_ptr<Veska> node(new Veska("", false));
    node->set_handler(on_client_data);
    node->set_discnotify(on_client_disc);
    node->set_nodename("client");
    return node;
}

const user_t &root_user() { return predefined_users[3]; }

// Counts the entries of /proc/self/fd, skipping "." and "..". The directory stream holds a
// descriptor of its own while it is being read, hence the minus one.
size_t open_descriptors() {
    size_t count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1; // the directory itself
}

// A line like "VmRSS:    1234 kB" gives 1234, because stoul skips the leading blanks and stops at
// the space. It returns 0 when no such line is found.
size_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

// glibc's mallinfo2 reports uordblks for bytes in use in the arenas and hblkhd for bytes in
// mmap-ed blocks; the sum covers both.
size_t heap_in_use() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

} // namespace veska_test

namespace veska {
// Takes table_mutex exclusively, so reseeding cannot interleave with the node drawing a link id.
void node_test_access::seed_link_ids(Veska &node, unsigned seed) {
    std::lock_guard<std::shared_mutex> lock(node.state->table_mutex);
    node.state->link_ids.seed(seed);
}

// Returns the set itself, without taking any lock.
claimed_link_ids &node_test_access::link_ids(Veska &node) { return *node.state->link_ids_in_use; }
} // namespace veska
