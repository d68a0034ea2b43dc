/*
 * Gives each test a new temporary folder, removed afterwards, raw access to the store file's bytes
 * for planting and comparing records, and options that start no background task.
 */
#pragma once

// The store tests' fixture: a store file in a folder of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kvstore/store.h"
#include "platform/test_support.h"

namespace kvstore {

namespace fs = std::filesystem;

inline const std::string kSetTestnet = "*3\r\n$3\r\nset\r\n$7\r\ntestnet\r\n$1\r\n1\r\n";

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testing::MakeTempDir("hrm-kv-");
    ASSERT_FALSE(dir_.empty());
    path_ = (dir_ / "settings.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the whole content. Binary mode keeps the line ends as given, and the stream closes
  // before the return, so a following Open sees every byte.
  void writeFile(const std::string& content) {
    std::ofstream(path_, std::ios::binary) << content;
  }
  std::string readFile() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static Options quiet() {
    Options o;
    o.maintenanceInterval = std::chrono::milliseconds(0);
    return o;
  }

  fs::path dir_;
  std::string path_;
};

}  // namespace kvstore
