// A key file's bytes, opened by a node as its key file and imported into a
// node of its own: schema checks, row checks, user reads.
#include "fuzz_file.h"

#include <veska/veska.h>

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::unique_ptr<veska::Veska> importer(new veska::Veska("", false));
    const std::string path = write_fuzz_file("fuzz.keys", data, size);
    try {
        veska::Veska on_file(path, false);
        on_file.list_users_local();
        on_file.get_master();
    } catch (const std::exception &) {
    }
    // The node may have changed the file: import what the input was.
    write_fuzz_file("fuzz.keys", data, size);
    try {
        importer->import_users_from_keyfile(path);
        // Keep the importer small: drop what was added.
        for (const veska::user_t &user : importer->list_users_local())
            if (user.role != veska::role_master) importer->del_user_local(user.uid);
    } catch (const std::exception &) {
    }
    return 0;
}
