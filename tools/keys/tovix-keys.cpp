// tovix-keys: manages the users of secure link key files, locally or on a
// remote node over a link (as the master of a local key file).
#include <veska/veska.h>

#include "logging/hex_text.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <uuid/uuid.h>
#include <vector>

using veska::aes_key_t;
using veska::user_id_t;
using veska::user_t;

namespace {

// Printed by --help on standard output; a usage error prints only a short pointer to it on
// standard error.
const char usage_text[] =
    "usage: tovix-keys COMMAND ...\n"
    "  create FILE [--name NAME] [--key KEY] [--builtin-users]\n"
    "                           new key file whose master is a new user NAME (default \"master\");\n"
    "                           --builtin-users also adds the library's built-in users as\n"
    "                           ordinary users, so that libtovix clients can connect\n"
    "  list FILE [--show-keys]  users: id, role, key (masked unless --show-keys), name\n"
    "  add FILE NAME [--key KEY]\n"
    "  del FILE USER\n"
    "  change-key FILE USER [--key KEY]\n"
    "  set-master FILE USER\n"
    "  export FILE USER NEWFILE one user into a new key file, as its master\n"
    "  import FILE OTHERFILE    every user of OTHERFILE, as ordinary users\n"
    "  convert OLDCONFIG NEWFILE\n"
    "                           a legacy configuration file into a new key file\n"
    "  remote HOST --keyfile FILE [--link v1|v2|any] list [--show-keys] | add NAME [--key KEY] |\n"
    "                           del USER | change-key USER [--key KEY] | set-master USER\n"
    "                           the same on the node at HOST, as FILE's master; --link: the\n"
    "                           link version (default any: the second, or the first when the\n"
    "                           node speaks only that)\n"
    "USER is a user id (64 hexadecimal digits) or a user name. KEY is 32 hexadecimal\n"
    "digits, or - to read them from standard input; without --key a random key is\n"
    "made (add and change-key print it). New files get mode 0600.\n";

// A failure with its message for the user.
struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Kept apart from failure so that main can answer it with the short usage line and exit status 2
// instead of 1.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How long a remote node may take to answer.
constexpr auto answer_wait = std::chrono::seconds(10);

template <size_t N> std::string hex(const std::array<uint8_t, N> &bytes) {
    return tovix::hex_text(bytes.data(), N);
}

// Exactly 2 * N hexadecimal digits.
template <size_t N> bool parse_hex(const std::string &text, std::array<uint8_t, N> &out) {
    // The length is checked first, so text of any other length fails before out is touched. Digits
    // of either case are accepted, two per byte with the high digit first, e.g. "0aFF" gives
    // {0x0a, 0xff}. A bad digit returns false partway, with out partly written.
    if (text.size() != 2 * N) return false;
    for (size_t i = 0; i < N; ++i) {
        unsigned value = 0;
        for (char c : text.substr(2 * i, 2)) {
            int digit = isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : isxdigit(static_cast<unsigned char>(c))
                            ? tolower(static_cast<unsigned char>(c)) - 'a' + 10
                            : -1;
            if (digit < 0) return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        out[i] = static_cast<uint8_t>(value);
    }
    return true;
}

// A name as it may be shown on a terminal: control bytes escaped.
std::string printable(const std::string &name) {
    std::string text;
    for (unsigned char c : name) {
        // Bytes below 0x20, DEL and the backslash itself become \xNN, e.g. ESC becomes \x1b.
        // Because the backslash is escaped too, a name that literally contains \x1b is told apart
        // from an escaped byte. Bytes from 0x80 up pass unchanged, so UTF-8 names still print.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

const char *role_name(uint8_t role) {
    // Any role value other than the two known ones is shown as "other" rather than refused.
    return role == veska::role_master ? "master" : role == veska::role_user ? "user" : "other";
}

// The error text of the library, said plainly where it is SQLite's.
std::string explain(const std::string &text) {
    // Matched by substring, so the message is replaced whatever text surrounds the SQLite part;
    // anything else comes back as it is.
    if (text.find("UNIQUE constraint failed: Users.key") != std::string::npos)
        return "duplicate key: another user already has this key";
    if (text.find("UNIQUE constraint failed: Users.uuid") != std::string::npos)
        return "duplicate id: a user with this id already exists";
    return text;
}

// Command-line arguments: positional words and the options.
struct arguments {
    std::vector<std::string> words;
    std::string key;
    std::string name = "master";
    std::string keyfile;
    veska::link_choice link = veska::link_choice::any;
    // Tells an explicit --key apart from none, since an empty key string could also be given.
    bool has_key = false;
    bool show_keys = false;
    bool builtin_users = false;
    bool help = false;
    bool version = false;

    arguments(int argc, char **argv) {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            // Takes the next argument as the option's value by advancing the loop index, so the
            // value is never seen as a word or an option; an option in last place is a usage
            // error.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw usage_error(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--key") {
                key = value();
                has_key = true;
            } else if (arg == "--name") {
                name = value();
            } else if (arg == "--keyfile") {
                keyfile = value();
            } else if (arg == "--link") {
                const std::string text = value();
                if (!veska::parse_link_choice(text, link))
                    throw usage_error("--link takes v1, v2 or any, not " + text);
            } else if (arg == "--show-keys") {
                show_keys = true;
            } else if (arg == "--builtin-users") {
                builtin_users = true;
            } else if (arg == "-h" || arg == "--help") {
                help = true;
            } else if (arg == "--version") {
                version = true;
            } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
                throw usage_error("unknown option " + arg);
            } else {
                words.push_back(arg);
            }
        }
    }

    // Exactly n words.
    void expect(size_t n) const {
        // Reads words[0] for the message, so it relies on callers having at least one word, which
        // main checks before dispatching.
        if (words.size() != n) throw usage_error("wrong number of arguments for " + words[0]);
    }
};

// The key given with --key, or a new random one.
struct key_choice {
    aes_key_t key;
    bool generated = false;

    explicit key_choice(const arguments &args) {
        if (args.has_key) {
            std::string text = args.key;
            // With "-", one line is read from standard input; trailing whitespace, including a
            // carriage return, is trimmed before the digit check.
            if (text == "-" && !std::getline(std::cin, text)) throw failure("no key on standard input");
            while (!text.empty() && isspace(static_cast<unsigned char>(text.back())))
                text.pop_back();
            if (!parse_hex(text, key)) throw failure("a key is 32 hexadecimal digits");
        } else {
            // A short count from getrandom counts as failure, so a partly random key is never
            // used.
            if (getrandom(key.data(), key.size(), 0) != static_cast<ssize_t>(key.size()))
                throw failure("cannot make a random key");
            generated = true;
        }
    }
    // A key made here must reach its user: it is shown once, after success.
    void show_if_generated() const {
        if (generated) printf("key %s\n", hex(key).c_str());
    }
};

user_id_t new_id() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    return veska::uuid_to_uid(uuid);
}

// The user named by USER (an id in hex, or a name that only one user has).
const user_t &find_user(const std::vector<user_t> &users, const std::string &who) {
    // who is taken as an id only when it has exactly the id's length in hex digits, so a name that
    // happens to look like an id is matched by id, not by name.
    user_id_t id;
    bool is_id = parse_hex(who, id);
    const user_t *found = nullptr;
    for (const user_t &user : users) {
        if (is_id ? user.uid == id : user.name == who) {
            // A second match is refused rather than one being picked: two users with the same name
            // force the caller to give the 64-digit id.
            if (found != nullptr)
                throw failure("more than one user is named " + printable(who) + "; give the id");
            found = &user;
        }
    }
    if (found == nullptr) throw failure("unknown user " + printable(who));
    // The reference points into users, so callers copy it or use it before that vector goes away.
    return *found;
}

void print_users(const std::vector<user_t> &users, bool show_keys) {
    // The masked column has 32 asterisks, the width of a shown key, so the columns line up either
    // way.
    for (const user_t &user : users)
        printf("%s  %-6s  %s  %s\n", hex(user.uid).c_str(), role_name(user.role),
               show_keys ? hex(user.key).c_str() : "********************************",
               printable(user.name).c_str());
}

void check_keyfile(const std::string &path) {
    struct stat info;
    // stat runs first, so a missing path gets its own message instead of the key file check's.
    if (stat(path.c_str(), &info) != 0) throw failure(path + ": no such file");
    if (!veska::is_keyfile(path)) throw failure(path + ": not a key file");
}

// A node on an existing key file (never one that would be filled anew).
std::unique_ptr<veska::Veska> open_node(const std::string &path) {
    // Checked before the node is built, so a missing or foreign file fails here with a plain
    // message.
    check_keyfile(path);
    return std::make_unique<veska::Veska>(path, false);
}

void refuse_master(const user_t &user) {
    // Used by del, so the file's master is never removed directly, only after set-master has given
    // the role to another user.
    if (user.role == veska::role_master)
        throw failure(printable(user.name) + " is the master; make another user master first");
}

int create(const arguments &args) {
    args.expect(2);
    // The 128-byte limit is checked here, as in add, before any key is read or made.
    if (args.name.size() > 128) throw failure("a name has at most 128 bytes");
    user_t master;
    master.uid = new_id();
    master.name = args.name;
    // key_choice may read standard input or make a random key; unlike add, create never prints a
    // generated key.
    master.key = key_choice(args).key;
    master.role = veska::role_master;
    std::vector<user_t> users{master};
    if (args.builtin_users) {
        // Each built-in user is copied by value and given the ordinary user role, after the
        // master, which stays first in the list.
        for (user_t user : veska::predefined_users) {
            user.role = veska::role_user;
            users.push_back(user);
        }
    }
    veska::create_keyfile(args.words[1], users);
    printf("master %s %s\n", hex(master.uid).c_str(), printable(master.name).c_str());
    return 0;
}

int local(const arguments &args) {
    const std::string &command = args.words[0];
    // The key file is opened before the command is looked at, so an unknown command with a bad
    // FILE reports the file, not the command.
    if (args.words.size() < 2) throw usage_error("missing key file");
    std::unique_ptr<veska::Veska> node = open_node(args.words[1]);
    if (command == "list") {
        args.expect(2);
        print_users(node->list_users_local(), args.show_keys);
    } else if (command == "add") {
        args.expect(3);
        if (args.words[2].size() > 128) throw failure("a name has at most 128 bytes");
        key_choice key(args);
        // The id is made here with new_id and added with the ordinary user role; the id printed is
        // the one the call returns.
        user_id_t id = node->add_user_local(args.words[2], key.key, new_id(), veska::role_user);
        printf("added %s\n", hex(id).c_str());
        key.show_if_generated();
    } else if (command == "del") {
        args.expect(3);
        user_t user = find_user(node->list_users_local(), args.words[2]);
        refuse_master(user);
        node->del_user_local(user.uid);
    } else if (command == "change-key") {
        args.expect(3);
        user_t user = find_user(node->list_users_local(), args.words[2]);
        key_choice key(args);
        node->change_key_local(user.uid, key.key);
        key.show_if_generated();
    } else if (command == "set-master") {
        args.expect(3);
        node->set_master_local(find_user(node->list_users_local(), args.words[2]).uid);
    } else if (command == "export") {
        args.expect(4);
        user_t user = find_user(node->list_users_local(), args.words[2]);
        try {
            node->export_user_to_keyfile(user.uid, args.words[3]);
        } catch (const std::runtime_error &e) {
            // A library error mentioning "already exists" is reported as NEWFILE already holding
            // users; any other error keeps its own text after NEWFILE.
            if (strstr(e.what(), "already exists") != nullptr)
                throw failure(args.words[3] + ": already holds users");
            throw failure(args.words[3] + ": " + e.what());
        }
    } else if (command == "import") {
        args.expect(3);
        // OTHERFILE gets the same existence and key file checks as FILE before the import starts.
        check_keyfile(args.words[2]);
        try {
            node->import_users_from_keyfile(args.words[2]);
        } catch (const std::runtime_error &e) {
            throw failure(explain(e.what()) + " (nothing imported)");
        }
    } else {
        throw usage_error("unknown command " + command);
    }
    return 0;
}

int convert(const arguments &args) {
    args.expect(3);
    std::vector<user_t> users;
    try {
        users = veska::extract_from_old_config(args.words[1]);
    } catch (const std::runtime_error &e) {
        throw failure(args.words[1] + ": " + e.what());
    }
    // An old file with no users is refused before create_keyfile is called, so NEWFILE is not
    // written in that case.
    if (users.empty()) throw failure(args.words[1] + ": no users");
    veska::create_keyfile(args.words[2], users);
    printf("converted %zu user(s)\n", users.size());
    return 0;
}

// Waits for a remote answer; the peer's failure text is passed on.
template <class T> T answer_of(std::future<T> future, const std::string &host) {
    // Waits at most answer_wait (10 seconds); an answer that comes later than that is reported as
    // no answer.
    if (future.wait_for(answer_wait) != std::future_status::ready) throw failure("no answer from " + host);
    try {
        return future.get();
    } catch (const std::future_error &) {
        throw failure("the link to " + host + " ended before an answer");
    } catch (const std::runtime_error &e) {
        throw failure(host + " refused: " + explain(e.what()));
    }
}

int remote(const arguments &args) {
    if (args.words.size() < 3) throw usage_error("remote needs HOST and a command");
    if (args.keyfile.empty()) throw usage_error("remote needs --keyfile FILE");
    const std::string &host = args.words[1];
    const std::string &command = args.words[2];
    std::unique_ptr<veska::Veska> node = open_node(args.keyfile);
    // The file's master is the identity used on the remote node; the file is refused if get_master
    // returns a user without the master role.
    user_t me = node->get_master();
    if (me.role != veska::role_master) throw failure(args.keyfile + ": has no master");

    uint32_t link;
    try {
        // connect returns a link number, and 0 means the node did not accept this master; thrown
        // errors are wrapped with the host name.
        link = node->connect(host, args.link);
    } catch (const std::exception &e) {
        throw failure("cannot connect to " + host + ": " + e.what());
    }
    if (link == 0)
        throw failure(host + " did not accept " + printable(me.name) +
                      " (unknown there, or known with another key)");

    // Fetches a fresh user list from the node on every call, so del, change-key and set-master
    // resolve USER against the remote users, not the local file's.
    auto users = [&] { return answer_of(node->list_users_remote(link), host); };
    if (command == "list") {
        args.expect(3);
        print_users(users(), args.show_keys);
    } else if (command == "add") {
        args.expect(4);
        if (args.words[3].size() > 128) throw failure("a name has at most 128 bytes");
        key_choice key(args);
        // Unlike local add, no id is made here: the id printed is the one in the node's answer.
        user_id_t id = answer_of(node->add_user_remote(link, args.words[3], key.key), host);
        printf("added %s\n", hex(id).c_str());
        key.show_if_generated();
    } else if (command == "del") {
        args.expect(4);
        user_t user = find_user(users(), args.words[3]);
        refuse_master(user);
        answer_of(node->del_user_remote(link, user.uid), host);
    } else if (command == "change-key") {
        args.expect(4);
        user_t user = find_user(users(), args.words[3]);
        key_choice key(args);
        answer_of(node->change_key_remote(link, user.uid, key.key), host);
        key.show_if_generated();
    } else if (command == "set-master") {
        args.expect(4);
        answer_of(node->set_master_remote(link, find_user(users(), args.words[3]).uid), host);
    } else {
        throw usage_error("unknown remote command " + command);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    try {
        // Parsing errors come first, so --help given together with an unknown option still fails
        // with a usage error.
        arguments args(argc, argv);
        // --help and --version take precedence over any words, even a missing or unknown command.
        if (args.help) {
            fputs(usage_text, stdout);
            return 0;
        }
        if (args.version) {
            printf("tovix-keys (libtovix) %s\n", TOVIX_VERSION);
            return 0;
        }
        if (args.words.empty()) throw usage_error("missing command");
        const std::string &command = args.words[0];
        if (command == "create") return create(args);
        if (command == "convert") return convert(args);
        if (command == "remote") return remote(args);
        // Every other first word goes to local, which refuses the commands it does not know as a
        // usage error.
        return local(args);
    } catch (const usage_error &e) {
        fprintf(stderr,
                "tovix-keys: %s\nusage: tovix-keys COMMAND ...  (tovix-keys --help for the commands)\n",
                e.what());
        return 2;
    } catch (const std::exception &e) {
        fprintf(stderr, "tovix-keys: %s\n", explain(e.what()).c_str());
        return 1;
    }
}
