// Saves a device's two lines as a profile, changes them, and restores them
// from the profile; a small RAII class closes the device on every path.
#include <tovix.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Owns one open handle. The constructor throws when opening fails, so every Device holds a handle
// of 0 or greater, which the destructor closes. Copying is deleted so that no two objects close
// one handle.
class Device {
  public:
    explicit Device(const std::string &uri) : handle_(tovix_open_device(uri.c_str())) {
        if (handle_ < 0) throw std::runtime_error("cannot open " + uri);
    }
    ~Device() { tovix_close_device(&handle_); }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    std::string profile() const {
        char *text = nullptr;
        // text starts null so that the deleter frees nothing when no buffer is stored. The
        // returned string copies the text before owned frees it.
        int rc = tovix_get_profile(handle_, &text, malloc);
        std::unique_ptr<char, decltype(&free)> owned(text, free); // freed whatever the result
        check(rc, "get profile");
        return text;
    }
    void set_profile(const std::string &text) {
        check(tovix_set_profile(handle_, text.c_str()), "set profile");
    }
    void set_line_a(uint8_t module, uint8_t channel) {
        // Value-initialised so that Reserved is zero, since the set call sends all 16 bytes
        // unchanged.
        channel_for_line_t line = {};
        line.ModuleNumber = module;
        line.ChannelNumber = channel;
        check(tovix_set_channel_for_line_a(handle_, &line), "set line A");
    }
    channel_for_line_t line_a() const {
        channel_for_line_t line;
        check(tovix_get_channel_for_line_a(handle_, &line), "get line A");
        return line;
    }

  private:
    // Turns any result other than result_ok into an exception naming the step and the code, so
    // callers need no return checks.
    static void check(int rc, const char *what) {
        if (rc != result_ok)
            throw std::runtime_error(std::string(what) + " failed with result " + std::to_string(rc));
    }
    int handle_;
};

} // namespace

int main(int argc, char **argv) {
    try {
        tovix_set_logging_callback(tovix_logging_callback_stderr_narrow, nullptr);
        Device device(argc > 1 ? argv[1] : "com:/dev/ttyUSB0");
        // Line A is 1/3 when the profile is saved and 2/2 before it is applied, so only a real
        // restore makes the exit check see 1/3.
        device.set_line_a(1, 3);
        const std::string saved = device.profile();
        device.set_line_a(2, 2);
        device.set_profile(saved);
        channel_for_line_t line = device.line_a();
        printf("line A restored to module %u channel %u\n%s", line.ModuleNumber, line.ChannelNumber,
               saved.c_str());
        return line.ModuleNumber == 1 && line.ChannelNumber == 3 ? 0 : 1;
    } catch (const std::exception &e) {
        fprintf(stderr, "profile: %s\n", e.what());
        return 1;
    }
}
