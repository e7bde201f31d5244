// Why a link connection to an adapter could not be opened, in words a user
// can act on.
#pragma once

#include <exception>
#include <string>

// The cause for the failure the node gave (its exception), opening a link to
// host (empty: by discovery).
std::string link_failure_cause(const std::string &host, std::exception_ptr failure);
