// The few reports the link library writes straight to standard error
// (failures of the server threads and of sends that no caller sees).
#pragma once

#include <string>

namespace veska {

// Writes line and a newline as one piece, so that threads never interleave.
void report_to_stderr(const std::string &line);

} // namespace veska
