// Both lines of a device as a JSON document, read and applied through the
// channel exports like any application would.
#include "logging/log.h"
#include "tovix.h"

#include <picojson.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A document of two lines: at most 3 digits per number, well under this.
constexpr size_t document_max = 512;
// Profiles nest three levels; anything far deeper is refused rather than
// recursed into.
constexpr size_t max_depth = 100;

int write_line(char *out, size_t size, const char *name, const channel_for_line_t &line, bool last) {
    char reserved[4 * sizeof line.Reserved + 1];
    size_t used = 0;
    for (size_t i = 0; i < sizeof line.Reserved; ++i)
        used += static_cast<size_t>(snprintf(reserved + used, sizeof reserved - used, i ? ",%u" : "%u",
                                             static_cast<unsigned>(line.Reserved[i])));
    return snprintf(out, size,
                    "  \"%s\": {\n"
                    "    \"ChannelNumber\": %u,\n"
                    "    \"ModuleNumber\": %u,\n"
                    "    \"Reserved\": [%s]\n"
                    "  }%s\n",
                    name, static_cast<unsigned>(line.ChannelNumber), static_cast<unsigned>(line.ModuleNumber),
                    reserved, last ? "" : ",");
}

// The low 8 bits of a number given as its text: a base-10 integer that fits
// int64, then one that fits uint64, otherwise the double the parser read,
// truncated toward zero and reduced modulo 256 without any overflowing cast.
uint8_t low_byte(const std::string &text, double value) {
    size_t digits_from = (!text.empty() && text[0] == '-') ? 1 : 0;
    bool integer =
        text.size() > digits_from && text.find_first_not_of("0123456789", digits_from) == std::string::npos;
    if (integer) {
        errno = 0;
        long long s = strtoll(text.c_str(), nullptr, 10);
        if (errno == 0) return static_cast<uint8_t>(static_cast<unsigned long long>(s));
        if (digits_from == 0) {
            errno = 0;
            unsigned long long u = strtoull(text.c_str(), nullptr, 10);
            if (errno == 0) return static_cast<uint8_t>(u);
        }
    }
    double m = std::fmod(std::trunc(value), 256.0);
    if (m < 0) m += 256.0;
    return static_cast<uint8_t>(m);
}

// Why a parse stopped where picojson alone cannot tell: it reports both as
// a plain failure.
struct parse_limits {
    bool out_of_range = false;
    bool too_deep = false;
};

// Builds a picojson tree with a depth limit on arrays and objects alike, and
// keeps every number as its low byte (a double 0..255): that byte is all a
// profile takes from a number, and the number's text is gone afterwards.
class profile_context {
  public:
    profile_context(picojson::value *out, size_t depth, parse_limits *limits)
        : out_(out), depth_(depth), limits_(limits) {}

    bool set_null() {
        *out_ = picojson::value();
        return true;
    }
    bool set_bool(bool b) {
        *out_ = picojson::value(b);
        return true;
    }
    // A number beyond the double range fails the whole parse (the parser
    // ignores this function's result, hence the flag).
    bool set_number(double f) {
        if (!std::isfinite(f)) {
            limits_->out_of_range = true;
            return false;
        }
        number_ = f;
        *out_ = picojson::value(0.0);
        return true;
    }
    template <typename Iter> bool parse_string(picojson::input<Iter> &in) {
        *out_ = picojson::value(picojson::string_type, false);
        return picojson::_parse_string(out_->get<std::string>(), in);
    }
    bool parse_array_start() {
        if (depth_ == 0) return limits_->too_deep = true, false;
        *out_ = picojson::value(picojson::array_type, false);
        return true;
    }
    template <typename Iter> bool parse_array_item(picojson::input<Iter> &in, size_t) {
        auto &a = out_->get<picojson::array>();
        a.push_back(picojson::value());
        return parse_child(&a.back(), in);
    }
    bool parse_array_stop(size_t) { return true; }
    bool parse_object_start() {
        if (depth_ == 0) return limits_->too_deep = true, false;
        *out_ = picojson::value(picojson::object_type, false);
        return true;
    }
    template <typename Iter> bool parse_object_item(picojson::input<Iter> &in, const std::string &key) {
        return parse_child(&out_->get<picojson::object>()[key], in);
    }
    bool parse_object_stop() { return true; }

  private:
    template <typename Iter> bool parse_child(picojson::value *child, picojson::input<Iter> &in) {
        profile_context ctx(child, depth_ - 1, limits_);
        in.skip_ws();
        Iter start = in.cur();
        if (!picojson::_parse(ctx, in)) return false;
        if (child->is<double>())
            *child =
                picojson::value(static_cast<double>(low_byte(std::string(start, in.cur()), ctx.number_)));
        return true;
    }

    picojson::value *out_;
    size_t depth_;
    parse_limits *limits_;
    double number_ = 0;
};

// Fills the bytes a line object supplies; false when any member is missing
// or malformed (the bytes it would have given keep their values).
bool apply_members(const char *line_name, const picojson::object &line, channel_for_line_t &record) {
    bool complete = true;
    auto byte_member = [&](const char *name, uint8_t &byte) {
        auto it = line.find(name);
        if (it != line.end() && it->second.is<double>()) {
            byte = static_cast<uint8_t>(it->second.get<double>());
        } else {
            TLOG_E("profile: %s.%s is %s", line_name, name, it == line.end() ? "missing" : "not a number");
            complete = false;
        }
    };
    byte_member("ModuleNumber", record.ModuleNumber);
    byte_member("ChannelNumber", record.ChannelNumber);
    auto it = line.find("Reserved");
    bool reserved_ok = it != line.end() && it->second.is<picojson::array>() &&
                       it->second.get<picojson::array>().size() == sizeof record.Reserved;
    if (reserved_ok) {
        const auto &elements = it->second.get<picojson::array>();
        for (const auto &e : elements)
            reserved_ok = reserved_ok && e.is<double>();
        if (reserved_ok)
            for (size_t i = 0; i < sizeof record.Reserved; ++i)
                record.Reserved[i] = static_cast<uint8_t>(elements[i].get<double>());
    }
    if (!reserved_ok) TLOG_E("profile: %s.Reserved is not an array of 14 numbers", line_name);
    return complete && reserved_ok;
}

// Reads the line, overlays the document's members, writes it back. A failed
// read leaves zeros, never stale bytes, for what the document lacks.
bool apply_line(int handle, const picojson::object &document, const char *name,
                int (*get)(int, channel_for_line_t *), int (*set)(int, const channel_for_line_t *)) {
    auto it = document.find(name);
    if (it == document.end() || !it->second.is<picojson::object>()) return true;
    channel_for_line_t record = {};
    bool ok = get(handle, &record) == result_ok;
    ok = apply_members(name, it->second.get<picojson::object>(), record) && ok;
    return set(handle, &record) == result_ok && ok;
}

} // namespace

// Parses the whole text into document; false, with the reason logged, for
// anything but one JSON object followed by nothing but white space.
bool parse_document(const char *text, picojson::value &document) {
    parse_limits limits;
    profile_context ctx(&document, max_depth, &limits);
    const char *end = text + strlen(text);
    picojson::input<const char *> in(text, end);
    bool parsed = picojson::_parse(ctx, in);
    if (!parsed || limits.out_of_range) {
        if (limits.out_of_range)
            TLOG_E("profile: number out of range");
        else if (limits.too_deep)
            TLOG_E("profile: nested deeper than %zu levels", max_depth);
        else
            TLOG_E("profile: syntax error at line %d, offset %td", in.line(), in.cur() - text);
        return false;
    }
    in.skip_ws();
    if (in.cur() != end) {
        TLOG_E("profile: text after the document at line %d, offset %td", in.line(), in.cur() - text);
        return false;
    }
    if (!document.is<picojson::object>()) {
        TLOG_E("profile: the document is not a JSON object");
        return false;
    }
    return true;
}

extern "C" int tovix_get_profile(int handle, char **profile, tovix_allocate_t allocate) {
    if (profile == nullptr || allocate == nullptr) {
        TLOG_E("tovix_get_profile: %s",
               profile == nullptr ? "no place for the profile given" : "no allocate given");
        return result_error;
    }
    channel_for_line_t a = {};
    channel_for_line_t b = {};
    int result = result_ok;
    if (tovix_get_channel_for_line_a(handle, &a) != result_ok) result = result_error;
    if (tovix_get_channel_for_line_b(handle, &b) != result_ok) result = result_error;

    char text[document_max];
    int n = snprintf(text, sizeof text, "{\n");
    n += write_line(text + n, sizeof text - n, "channel_for_line_a", a, false);
    n += write_line(text + n, sizeof text - n, "channel_for_line_b", b, true);
    n += snprintf(text + n, sizeof text - n, "}\n");

    *profile = static_cast<char *>(allocate(static_cast<size_t>(n) + 1));
    // An allocator that fails gets no document rather than a crash.
    if (*profile == nullptr) return result_error;
    memcpy(*profile, text, static_cast<size_t>(n) + 1);
    return result;
}

extern "C" int tovix_set_profile(int handle, const char *profile) {
    if (profile == nullptr) {
        TLOG_E("tovix_set_profile: no profile given");
        return result_error;
    }
    try {
        picojson::value document;
        // A text that breaks off (a syntax error after some members) is
        // refused as a whole: half a document must not switch lines.
        if (!parse_document(profile, document)) return result_error;
        const auto &members = document.get<picojson::object>();
        bool ok = apply_line(handle, members, "channel_for_line_a", tovix_get_channel_for_line_a,
                             tovix_set_channel_for_line_a);
        ok = apply_line(handle, members, "channel_for_line_b", tovix_get_channel_for_line_b,
                        tovix_set_channel_for_line_b) &&
             ok;
        return ok ? result_ok : result_error;
    } catch (const std::bad_alloc &) {
        TLOG_E("profile: out of memory");
        return result_error;
    }
}
