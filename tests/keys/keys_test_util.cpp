/*
 * Test helpers for the key store tests: a temporary directory that is deleted with its contents,
 * random AES keys, new users with time-based uids, file existence and permission checks, raw SQL
 * run against an SQLite file, and child processes. Process starts a program with stdout and stderr
 * on one pipe; a test reads from it until a marker appears and later stops it with SIGTERM. run
 * starts a program, feeds it input, collects all of its output and returns that output with the
 * exit status. Both report a death by signal as 128 plus the signal number.
 */
#include "keys_test_util.h"

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

extern char **environ;

namespace keys_test {

TempDir::TempDir() {
    char name[] = "/tmp/tovix-keys-XXXXXX";
    // mkdtemp replaces the six X's in place and creates the directory with mode 0700, so the
    // template must be a writable array.
    if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = name;
}

TempDir::~TempDir() {
    // FTW_DEPTH visits each entry before its directory, so every directory is already empty when
    // remove reaches it. FTW_PHYS removes a symlink itself, not its target. 16 is the most
    // descriptors nftw holds open.
    nftw(
        path.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

veska::aes_key_t random_key() {
    veska::aes_key_t key;
    // Any count other than the full key size, including -1, throws, so no key is returned only
    // partly filled.
    if (getrandom(key.data(), key.size(), 0) != static_cast<ssize_t>(key.size()))
        throw std::runtime_error("getrandom failed");
    return key;
}

veska::user_t new_user(const std::string &name, uint8_t role) {
    uuid_t uuid;
    // The UUID comes from the clock and node id and is turned into the library's uid.
    uuid_generate_time(uuid);
    veska::user_t user;
    user.uid = veska::uuid_to_uid(uuid);
    user.name = name;
    user.key = random_key();
    user.role = role;
    return user;
}

bool exists(const std::string &path) {
    struct stat info;
    // lstat does not follow links, so a dangling symlink still counts as existing.
    return lstat(path.c_str(), &info) == 0;
}

unsigned mode_of(const std::string &path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return 0;
    // Keeps the permission, setuid, setgid and sticky bits and drops the type bits: a 0600 regular
    // file gives 0100600 & 07777 = 0600. A missing path gives 0, the same as a file with no bits
    // set.
    return info.st_mode & 07777;
}

std::string sqlite_exec(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    std::string error;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        // sqlite3_open usually hands back a handle even when it fails, so the reason is read from
        // it and it is still closed below.
        error = sqlite3_errmsg(db);
    } else {
        char *message = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) error = message;
        // The message is set only on failure; sqlite3_free of a null pointer does nothing, so this
        // runs on both paths.
        sqlite3_free(message);
    }
    // sqlite3_close accepts a null handle.
    sqlite3_close(db);
    return error;
}

std::vector<veska::user_t> users_of(const std::string &keyfile) {
    veska::Veska node(keyfile, false, false);
    return node.list_users_local();
}

veska::user_t named(const std::vector<veska::user_t> &users, const std::string &name) {
    for (const veska::user_t &user : users)
        if (user.name == name) return user;
    // With no match a default-constructed user is returned; with duplicate names the first one
    // wins.
    return veska::user_t();
}

namespace {

// args[0] must be a path, because posix_spawn does no PATH search. stdin is replaced only when in
// is not negative, otherwise it is inherited. Returns -1 when spawning fails.
pid_t spawn(const std::vector<std::string> &args, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno; any failure becomes pid -1.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

} // namespace

Process::Process(const std::vector<std::string> &args) {
    int fds[2];
    // O_CLOEXEC keeps the read end out of the child. The dup2 copies on descriptors 1 and 2 lose
    // the flag, so the child can still write.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid = spawn(args, -1, fds[1]);
    // The parent must drop its write end, or reads would never see end of file after the child
    // exits.
    close(fds[1]);
    out = fds[0];
}

Process::~Process() { stop(); }

// Returns whatever arrived, whether the marker was found, the deadline passed or the pipe ended,
// so the caller must check for the marker. Bytes read after the marker in the same chunk are
// returned too and cannot be read again.
std::string Process::read_until(const std::string &marker, int ms) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (text.find(marker) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{out, POLLIN, 0};
        // The time left is recomputed each turn, so all the polls together stay within ms. A poll
        // timeout or error ends the loop.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[512];
        ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

int Process::wait() {
    int status = 0;
    // Returns -1 when there is no child or it has already been reaped. Setting pid to -1 stops a
    // later stop or wait from waiting twice.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    // A child killed by SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Process::stop() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        wait();
    }
    // out is reset so the destructor's stop after an explicit stop does not close it again.
    if (out >= 0) close(out);
    out = -1;
}

Result run(const std::vector<std::string> &args, const std::string &input) {
    // This lasts for the whole process: a write to a closed pipe then returns EPIPE instead of
    // killing the test.
    signal(SIGPIPE, SIG_IGN); // the child may end before it reads its input
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = spawn(args, in[0], out[1]);
    close(in[0]);
    // Without closing the parent's copy of out[1], the read loop below would never reach end of
    // file.
    close(out[1]);
    // Small inputs only: they fit the pipe.
    if (!input.empty()) {
        ssize_t written = write(in[1], input.data(), input.size());
        (void)written; // a program that does not read its input sees the pipe end
    }
    // Closing the write end gives the child end of file on stdin.
    close(in[1]);
    Result result{-1, ""};
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        result.output.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // status stays -1 when spawning failed.
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace keys_test
