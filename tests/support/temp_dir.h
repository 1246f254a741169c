// Test fixtures for real files: a temporary directory removed with
// everything in it, and environment variables set for one scope.
#pragma once

#include <optional>
#include <string>

namespace tarvik::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;
  // Writes a file, creating missing parent directories; a new file is made
  // 0600, an existing one keeps its mode. Returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) a variable and restores it afterwards.
// Tests only: never used while other threads run.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The whole content of a file ("" when it cannot be read).
std::string readAll(const std::string& path);

}  // namespace tarvik::testing
