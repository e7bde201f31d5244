// Why a link connection to an adapter could not be opened, in words a user
// can act on.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace veska {
enum class link_choice : uint8_t;
}

// The cause for the failure the node gave (its exception), opening a link to
// host (empty: by discovery) in the link versions of choice.
std::string link_failure_cause(const std::string &host, veska::link_choice choice,
                               std::exception_ptr failure);
