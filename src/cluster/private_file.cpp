#include "cluster/private_file.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/path.h"
#include "cluster/remote.h"

namespace tarvik::cluster {

using base::fail;
using base::Status;

namespace {

base::Error privacyRefusal(std::string text) {
  base::Error err(std::move(text));
  err.alsoIs(ErrNotPrivate);
  return err;
}

std::string octalMode(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

}  // namespace

Status checkPrivateFile(const struct stat& st, const std::string& path,
                        const PrivateFileRule& rule) {
  if (!S_ISREG(st.st_mode)) {
    return fail(privacyRefusal(
        fmt::format("refusing {} {}: it is {}, not a regular file; remove it with: rm {}",
                    rule.what, path, base::fs::fileKind(st), shellQuote(path))));
  }
  const uid_t us = ::geteuid();
  if (st.st_uid != us) {
    // Someone else's file may hold anything they chose; it is taken over
    // only by an operator who has looked at it.
    return fail(privacyRefusal(fmt::format(
        "refusing {} {}: it is owned by {}, not by {}; if it is yours, take it with: chown {} {}",
        rule.what, path, base::env::accountName(st.st_uid), base::env::accountName(us),
        base::env::accountName(us), shellQuote(path))));
  }
  if ((st.st_mode & rule.others_may_not) != 0) {
    const bool secret = (rule.others_may_not & 044) != 0;
    return fail(privacyRefusal(fmt::format(
        "refusing {} {}: group or others may {} it (mode {}); make it private with: chmod 600 {}",
        rule.what, path, secret ? "read or write" : "write", octalMode(st.st_mode),
        shellQuote(path))));
  }
  return {};
}

Status checkPrivateDir(const std::string& dir, std::string_view what) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(base::pathError("stat", dir, errno));
  }
  const uid_t us = ::geteuid();
  if (st.st_uid != us && st.st_uid != 0) {
    return fail(privacyRefusal(fmt::format(
        "refusing the directory {} of the {}: it is owned by {}, who may replace what is in it; "
        "take it with: chown {} {}",
        dir, what, base::env::accountName(st.st_uid), base::env::accountName(us),
        shellQuote(dir))));
  }
  if ((st.st_mode & S_IWOTH) != 0 || (st.st_mode & S_IWGRP) != 0) {
    if ((st.st_mode & S_ISVTX) != 0) return {};
    return fail(privacyRefusal(fmt::format(
        "refusing the directory {} of the {}: other users may write it (mode {}); make it "
        "private with: chmod go-w {}",
        dir, what, octalMode(st.st_mode), shellQuote(dir))));
  }
  return {};
}

base::Result<std::string> readPrivateFile(const std::string& path, const PrivateFileRule& rule,
                                          bool* opened) {
  if (opened) *opened = false;
  // The directory first: what someone else may put there is not opened.
  if (auto dir = checkPrivateDir(base::path::dir(path), rule.what); !dir) return fail(dir.error());
  return base::fs::readAdmitted(
      path, [&](const struct stat& st) { return checkPrivateFile(st, path, rule); }, opened);
}

}  // namespace tarvik::cluster
