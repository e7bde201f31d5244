// The secure link library's log lines, sent through the library's logging.
#pragma once

// Installs the link library's log sink; every line then reaches the
// application's log callback at its own level, and none goes to standard
// error. Safe to call any number of times, from any thread.
void tovix_connect_link_log();
