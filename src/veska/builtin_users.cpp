// The built-in users. Their keys come from the build settings
// TOVIX_KEY_TEST_USER_01/02/03 and TOVIX_KEY_ROOT_USER.
#include "veska/veska.h"

#include "veska_builtin_keys.h"

#include <cstring>

namespace veska {

namespace {

// The id of a built-in user is its name followed by zero bytes.
user_t builtin(const char *name, uint8_t role, const aes_key_t &key) {
    user_t user;
    user.name = name;
    memcpy(user.uid.data(), name, strlen(name));
    user.key = key;
    user.role = role;
    return user;
}

} // namespace

const std::array<user_t, 4> predefined_users = {{
    builtin("test-user-01", role_user, {TOVIX_KEY_TEST_USER_01_BYTES}),
    builtin("test-user-02", role_user, {TOVIX_KEY_TEST_USER_02_BYTES}),
    builtin("test-user-03", role_user, {TOVIX_KEY_TEST_USER_03_BYTES}),
    builtin("root-user", role_master, {TOVIX_KEY_ROOT_USER_BYTES}),
}};

} // namespace veska
