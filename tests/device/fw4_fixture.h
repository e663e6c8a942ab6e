// A generation-4 receiver of one revision on the virtual bus, opened
// through the real library.
#pragma once

#include <norba/norba.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "models/gen4_model.h"
#include "log_capture.h"
#include "sim.h"

namespace fw4test {

using Bytes = std::vector<uint8_t>;
using nbsim::Gen4Model;
using Press = Gen4Model::Press;

class Fw4Device : public ::testing::Test {
protected:
    // Plugs and opens a receiver with firmware 4.revision; the exchanges of
    // opening are forgotten.
    Gen4Model *open(int revision)
    {
        m = nbsim::plug_as(std::make_unique<Gen4Model>(revision));
        EXPECT_EQ(nb_open_device(0x20A0, nullptr), NB_FW_STATE_FIRMWARE);
        m->received.clear();
        m->commands.clear();
        return m;
    }
    void TearDown() override
    {
        nb_close_device();
        nbsim::reset();
    }

    // The first n argument bytes of the last exchange of name.
    Bytes last_args(const std::string &name, size_t n) const
    {
        auto all = m->received_of(name);
        if (all.empty())
            return {};
        return Bytes(all.back().args.begin(), all.back().args.begin() + static_cast<long>(n));
    }
    size_t count_of(const std::string &name) const { return m->received_of(name).size(); }

    Gen4Model *m = nullptr;
    nbtest::LogCapture log{5};
};

// Standard output of one call.
template <typename F>
std::string stdout_of(F &&f)
{
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace fw4test
