// A fake adapter for each test, and helpers to open devices on it.
#pragma once

#include "fake_adapter.h"
#include "tovix.h"

#include <gtest/gtest.h>
#include <string>

class Zemra : public testing::Test {
  protected:
    FakeAdapter adapter;

    int open(const std::string &path) { return tovix_open_device(("ze-mra://127.0.0.1/" + path).c_str()); }
    std::vector<received_message> of_type(uint32_t type) {
        std::vector<received_message> out;
        for (auto &m : adapter.received())
            if (type_of(m.bytes) == type) out.push_back(m);
        return out;
    }
};
