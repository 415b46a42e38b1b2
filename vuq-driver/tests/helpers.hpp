#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fake_port.hpp"
#include "vuq/driver/device.hpp"
#include "vuq/support/log.hpp"

namespace vuq::driver::testing {

// A fresh fake card and a device opened on it; the calls of the open are
// forgotten so that a test sees only its own.
class FakeDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake().reset();
        auto opened = Device::open("test:vuq0");
        ASSERT_TRUE(opened) << opened.error().display();
        device_.emplace(std::move(*opened));
        fake().calls.clear();
    }
    void TearDown() override {
        device_.reset();
        EXPECT_EQ(fake().stray_accesses, 0);
        fake().on_load = nullptr;
        fake().on_store = nullptr;
    }

    const Device& device() const { return *device_; }

    std::optional<Device> device_;
};

// The display text of a failed result.
template <typename T>
std::string error_text(const Result<T>& result) {
    return result ? std::string("<success>") : result.error().display();
}

inline const log::Value* event_field(const log::Event& event, std::string_view name) {
    return event.field(name);
}

}  // namespace vuq::driver::testing
