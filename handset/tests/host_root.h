// A fresh directory standing for a simulated handset's root, removed when the test ends, and a reader for the
// files the host backend writes under it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

inline std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class HostRootTest : public ::testing::Test {
  protected:
    void make_root(const char *prefix) {
        std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
        root = mkdtemp(tmpl.data());
    }
    void remove_root() {
        std::string cmd = "rm -rf " + root;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string root;
};
