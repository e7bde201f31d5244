/*
 * Routes the link library's log lines into the application log at their own levels.
 */
#include "net/link_log.h"

#include "logging/log.h"

#include <veska/veska.h>

namespace {

bool wants(veska::log_level level) { return tovix_log_admits(static_cast<int>(level)); }

// Passing the line through "%s" keeps a % in it from being read as a format directive.
void write(veska::log_level level, const char *line) { tovix_log_write(static_cast<int>(level), "%s", line); }

const veska::log_sink library_log{wants, write};

} // namespace

void tovix_connect_link_log() { veska::set_log_sink(&library_log); }
