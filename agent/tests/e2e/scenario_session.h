// A session of the real agent against a simulated handset made for a named scenario (see tools/handset_sim).
#pragma once

#include "handset_root.h"
#include "scenarios.h"
#include "sim_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef TESTAGENT_DEFAULT_BIN
#define TESTAGENT_DEFAULT_BIN "testagent"
#endif

class ScenarioSession : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const std::string &root : roots) {
            if (std::getenv("TESTAGENT_KEEP_ROOT") == nullptr) {
                std::string cmd = "rm -rf '" + root + "'";
                EXPECT_EQ(std::system(cmd.c_str()), 0);
            }
        }
    }
    handset_sim::SessionResult run(const std::string &scenario_name, const std::vector<uint8_t> &only = {}) {
        handset_sim::SessionResult result;
        const handset_sim::Scenario *scenario = handset_sim::find_scenario(scenario_name);
        EXPECT_NE(scenario, nullptr) << scenario_name;
        if (scenario == nullptr)
            return result;
        char tmpl[] = "/tmp/scenario-e2e.XXXXXX";
        roots.push_back(mkdtemp(tmpl));
        std::string error;
        EXPECT_TRUE(handset_sim::write_handset_root(roots.back(), *scenario, &error)) << error;
        handset_sim::SessionOptions options;
        options.root = roots.back();
        options.only = only;
        const char *bin = std::getenv("TESTAGENT_BIN");
        options.agent = bin != nullptr && bin[0] != '\0' ? bin : TESTAGENT_DEFAULT_BIN;
        const char *runner = std::getenv("TESTAGENT_RUNNER");
        options.runner = runner != nullptr ? runner : "";
        EXPECT_TRUE(handset_sim::run_session(options, &result, &error)) << error;
        std::printf("== %s\n%s", scenario_name.c_str(), handset_sim::format_results(result).c_str());
        return result;
    }
    std::vector<std::string> roots;
};
