// One line per measure for scripts/bench.sh, which gathers them into one
// table: "summary|measure|figures|ratio|target|verdict".
#pragma once

#include <cmath>
#include <cstdio>
#include <cstring>

// A ratio with its target; relation is "<=", "<" or ">=".
inline void print_summary(const char *measure, const char *figures, double ratio, const char *relation,
                          double target) {
    // Judged as printed, so that the table never shows "1.00 < 1.00 met".
    ratio = std::round(ratio * 100) / 100;
    const bool met = strcmp(relation, "<=") == 0  ? ratio <= target
                     : strcmp(relation, "<") == 0 ? ratio < target
                                                  : ratio >= target;
    printf("summary|%s|%s|%.2f|%s %.2f|%s\n", measure, figures, ratio, relation, target,
           met ? "met" : "MISSED");
}

// A figure reported without a ratio target (or with a limit in its own unit).
inline void print_summary_figure(const char *measure, const char *figures, const char *target,
                                 const char *verdict) {
    printf("summary|%s|%s|-|%s|%s\n", measure, figures, target, verdict);
}
