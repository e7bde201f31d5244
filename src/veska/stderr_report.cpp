/*
 * Writes one report line to standard error in a single insertion, then flushes.
 */
#include "stderr_report.h"

#include <iostream>

namespace veska {

void report_to_stderr(const std::string &line) { std::cerr << line + '\n' << std::flush; }

} // namespace veska
