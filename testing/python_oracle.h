// Test support: Debian's Python as an independent oracle.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/mail_peers.h"

namespace norvel::mail::testing {

// Runs a Python script with the input file's path as its argument; returns
// what it printed (empty after a failure, which the test reports).
inline std::string python(const std::string& script, const std::string& input = "") {
  fake::TempDir t("norvel-oracle");
  std::string sp = t.path() + "/s.py", ip = t.path() + "/in", op = t.path() + "/out";
  std::ofstream(sp) << script;
  std::ofstream(ip, std::ios::binary) << input;
  int rc = fake::Run({"/usr/bin/python3", sp, ip}, op);
  std::stringstream ss;
  ss << std::ifstream(op, std::ios::binary).rdbuf();
  EXPECT_EQ(rc, 0) << ss.str();
  return rc == 0 ? ss.str() : "";
}

}  // namespace norvel::mail::testing
