#include "du.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tarvik::agent {
namespace {

struct Walk {
  dev_t device = 0;
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* stop = nullptr;
  bool out_of_time = false;

  bool expired() {
    if (!out_of_time && (*stop || std::chrono::steady_clock::now() >= deadline)) out_of_time = true;
    return out_of_time;
  }
};

std::string joinPath(const std::string& dir, const char* name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// Sums one tree without recursion, so a deep tree cannot exhaust the stack;
// each directory is read whole and closed before its children are opened.
void sumTree(const std::string& top, agentapi::DirStat& into, Walk& walk) {
  std::vector<std::string> pending{top};
  while (!pending.empty() && !walk.expired()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' &&
          (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0')))
        continue;
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (st.st_dev != walk.device) continue;
      into.bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(joinPath(dir, e->d_name));
      } else {
        ++into.files;
      }
    }
    ::closedir(d);
  }
}

}  // namespace

base::Result<agentapi::DUResponse> dirSizes(const DUOptions& options,
                                            const std::atomic<bool>& stop) {
  // The system calls would end the path at the NUL, while each child's
  // path would name the root again under a longer name.
  if (options.root.find('\0') != std::string::npos) {
    return base::fail(std::string(kPathWithNul));
  }
  struct stat root {};
  if (::lstat(options.root.c_str(), &root) != 0)
    return base::fail(base::pathError("lstat", options.root, errno));
  if (!S_ISDIR(root.st_mode)) return base::fail("not a directory: " + options.root);
  Walk walk{.device = root.st_dev,
            .deadline = std::chrono::steady_clock::now() + options.timeout,
            .stop = &stop,
            .out_of_time = false};

  agentapi::DUResponse r;
  r.root = options.root;
  DIR* d = ::opendir(options.root.c_str());
  if (d == nullptr) return base::fail(base::pathError("open", options.root, errno));
  std::vector<std::string> children;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    std::string path = joinPath(options.root, name.c_str());
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == walk.device) {
      children.push_back(std::move(name));
    }
  }
  ::closedir(d);
  std::sort(children.begin(), children.end());
  for (const auto& name : children) {
    if (walk.expired()) break;
    agentapi::DirStat s{
        .path = joinPath(options.root, name.c_str()), .name = name, .bytes = 0, .files = 0};
    struct stat st {};
    if (::lstat(s.path.c_str(), &st) == 0) s.bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
    sumTree(s.path, s, walk);
    r.entries.push_back(std::move(s));
  }
  std::stable_sort(r.entries.begin(), r.entries.end(),
                   [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
  if (options.limit > 0 && static_cast<std::int64_t>(r.entries.size()) > options.limit) {
    r.entries.resize(static_cast<std::size_t>(options.limit));
  }
  r.truncated = walk.out_of_time;
  r.timestamp = base::Time::fromSystem(std::chrono::system_clock::now());
  return r;
}

}  // namespace tarvik::agent
