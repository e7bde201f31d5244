// Placeholder until profiles are built.
#include "tovix.h"

extern "C" int tovix_get_profile(int, char **, tovix_allocate_t) { return result_error; }
extern "C" int tovix_set_profile(int, const char *) { return result_error; }
