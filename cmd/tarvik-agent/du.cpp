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

// Directories a walk keeps open at once, however deep the tree: the
// deepest ones, from which the next children are opened. An ancestor
// whose descriptor was closed is opened again through "..", and the walk
// makes sure it is the same directory.
constexpr std::size_t kOpenDirectories = 16;

struct Walk {
  dev_t device = 0;
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* stop = nullptr;
  bool out_of_time = false;
  // A part of the tree could not be read, or was left for want of time:
  // the sums are short of it.
  bool missed = false;

  bool expired() {
    if (!out_of_time && (*stop || std::chrono::steady_clock::now() >= deadline)) out_of_time = true;
    return out_of_time;
  }
  // An error on something that was listed: gone in between is no loss.
  void failed(int error) {
    if (error != ENOENT) missed = true;
  }
};

bool dotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A directory open by descriptor, listed to its end: the bytes and files
// directly in it go to `into`, the names of its subdirectories on its own
// file system to `subdirs`. Takes `fd`, which it closes; false when the
// listing was cut short (by an error or the deadline).
bool listDir(int fd, agentapi::DirStat* into, std::vector<std::string>& subdirs, Walk& walk) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    walk.failed(errno);
    ::close(fd);
    return false;
  }
  bool whole = true;
  for (;;) {
    if (walk.expired()) {
      whole = false;
      break;
    }
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        walk.failed(errno);
        whole = false;
      }
      break;
    }
    if (dotOrDotDot(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      walk.failed(errno);
      continue;
    }
    if (st.st_dev != walk.device) continue;
    if (into != nullptr) into->bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode)) {
      subdirs.emplace_back(e->d_name);
    } else if (into != nullptr) {
      ++into->files;
    }
  }
  ::closedir(d);
  return whole;
}

// One directory on the way down: its descriptor while it is among the
// deepest, who it is, and the subdirectories still to walk.
struct Level {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> subdirs;
};

int openDirAt(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Sums the tree below the directory `top_fd` (which it closes) without
// recursion, each directory opened from its parent's descriptor, so that
// neither the stack nor the length of a path limits the depth.
void sumTree(int top_fd, agentapi::DirStat& into, Walk& walk) {
  std::vector<Level> path;
  auto descend = [&](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      walk.failed(errno);
      ::close(fd);
      return;
    }
    int keep = ::dup(fd);  // fdopendir takes the one it is given
    if (keep < 0) {
      walk.failed(errno);
      ::close(fd);
      return;
    }
    Level level{.fd = keep, .dev = st.st_dev, .ino = st.st_ino, .subdirs = {}};
    if (!listDir(fd, &into, level.subdirs, walk)) walk.missed = true;
    if (path.size() >= kOpenDirectories) {
      Level& far = path[path.size() - kOpenDirectories];
      if (far.fd >= 0) ::close(far.fd);
      far.fd = -1;
    }
    path.push_back(std::move(level));
  };
  descend(top_fd);
  while (!path.empty()) {
    if (walk.expired()) {
      walk.missed = true;
      break;
    }
    Level& here = path.back();
    if (!here.subdirs.empty()) {
      std::string name = std::move(here.subdirs.back());
      here.subdirs.pop_back();
      int fd = openDirAt(here.fd, name.c_str());
      if (fd < 0) {
        walk.failed(errno);
        continue;
      }
      descend(fd);
      continue;
    }
    // Done with this one: back to its parent, opened again if need be.
    Level done = std::move(path.back());
    path.pop_back();
    if (!path.empty() && path.back().fd < 0) {
      Level& parent = path.back();
      int fd = openDirAt(done.fd, "..");
      struct stat st {};
      if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == parent.dev && st.st_ino == parent.ino) {
        parent.fd = fd;
      } else {
        // Moved meanwhile: what is left above cannot be reached safely.
        if (fd >= 0) ::close(fd);
        walk.missed = true;
        ::close(done.fd);
        for (auto& level : path) {
          if (level.fd >= 0) ::close(level.fd);
        }
        return;
      }
    }
    ::close(done.fd);
  }
  for (auto& level : path) {
    if (level.fd >= 0) ::close(level.fd);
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
            .out_of_time = false,
            .missed = false};

  agentapi::DUResponse r;
  r.root = options.root;
  int root_fd = ::open(options.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return base::fail(base::pathError("open", options.root, errno));
  int list_fd = ::dup(root_fd);
  if (list_fd < 0) {
    int e = errno;
    ::close(root_fd);
    return base::fail(base::pathError("open", options.root, e));
  }
  std::vector<std::string> children;
  if (!listDir(list_fd, nullptr, children, walk)) walk.missed = true;
  std::sort(children.begin(), children.end());
  for (const auto& name : children) {
    if (walk.expired()) {
      walk.missed = true;
      break;
    }
    std::string path =
        options.root.ends_with('/') ? options.root + name : options.root + "/" + name;
    agentapi::DirStat s{.path = std::move(path), .name = name, .bytes = 0, .files = 0};
    int fd = openDirAt(root_fd, name.c_str());
    if (fd < 0) {
      walk.failed(errno);
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0) s.bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
    sumTree(fd, s, walk);
    r.entries.push_back(std::move(s));
  }
  ::close(root_fd);
  std::stable_sort(r.entries.begin(), r.entries.end(),
                   [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
  if (options.limit > 0 && static_cast<std::int64_t>(r.entries.size()) > options.limit) {
    r.entries.resize(static_cast<std::size_t>(options.limit));
  }
  r.truncated = walk.out_of_time || walk.missed;
  r.timestamp = base::Time::fromSystem(std::chrono::system_clock::now());
  return r;
}

}  // namespace tarvik::agent
