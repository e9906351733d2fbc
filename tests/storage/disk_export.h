// disk_export.h - for tests of a stop: the child of a death test saves the
// files of its file double (as a power cut, or the end of the process,
// leaves them) and the records it had acknowledged under a directory; the
// parent puts them on a fresh double and restarts from there.
//
// The directory comes from the environment (ZENT_TEST_EXPORT_DIR), set by
// the parent before the child starts, so a child that runs the test again
// from its start (the "threadsafe" death-test style) finds the same one.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/fault_file.h"

namespace storage_test {

// The directory of this test run, made empty in the parent.
inline std::string export_dir() {
  if (const char* d = getenv("ZENT_TEST_EXPORT_DIR"); d != nullptr && *d != '\0') return d;
  const std::string dir =
      std::filesystem::temp_directory_path().string() + "/zent-export-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  setenv("ZENT_TEST_EXPORT_DIR", dir.c_str(), 1);
  return dir;
}

inline std::string export_name(const std::string& dir, const std::string& path) {
  std::string name = path;
  for (char& c : name)
    if (c == '/') c = '_';
  return dir + "/" + name;
}

// What the disk holds of each path: after a power cut (durable), or after
// the process ended (every write the system took).
inline void save_disk(const platform::FaultFileSystem& fs, const std::vector<std::string>& paths,
                      bool durable) {
  const std::string dir = export_dir();
  for (const std::string& p : paths) {
    const std::vector<uint8_t> bytes = durable ? fs.durable_contents(p) : fs.contents(p);
    std::ofstream out(export_name(dir, p), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
}

inline void load_disk(platform::FaultFileSystem& fs, const std::vector<std::string>& paths) {
  const std::string dir = export_dir();
  for (const std::string& p : paths) {
    std::ifstream in(export_name(dir, p), std::ios::binary);
    ASSERT_TRUE(in.good()) << p;
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    fs.put_file(p, bytes);
  }
}

inline void save_numbers(const std::map<uint32_t, uint32_t>& numbers,
                         const std::string& name = "numbers") {
  std::ofstream out(export_dir() + "/" + name, std::ios::trunc);
  for (const auto& [k, v] : numbers) out << k << ' ' << v << '\n';
}

inline std::map<uint32_t, uint32_t> load_numbers(const std::string& name = "numbers") {
  std::map<uint32_t, uint32_t> out;
  std::ifstream in(export_dir() + "/" + name);
  uint32_t k = 0, v = 0;
  while (in >> k >> v) out[k] = v;
  return out;
}

inline void remove_export() {
  std::filesystem::remove_all(export_dir());
  unsetenv("ZENT_TEST_EXPORT_DIR");
}

}  // namespace storage_test
