// An SFTP (version 3) client on an SSH connection's "sftp" subsystem
// channel. The connection's owner thread keeps the libssh session in
// non-blocking mode for all its channels, so the protocol is spoken here,
// over the channel's byte stream, rather than through libssh's blocking
// SFTP calls. Every call is bounded by its context.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/ssh/client.h"

namespace tarvik::net::ssh {

class SftpSession {
 public:
  // Opens the subsystem and exchanges versions.
  [[nodiscard]] static base::Result<std::unique_ptr<SftpSession>> open(const base::Context& ctx,
                                                                       Client& client);
  ~SftpSession();
  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;

  // Creates `dir` and every missing parent (like mkdir -p); an existing
  // directory is no error.
  [[nodiscard]] base::Status mkdirAll(const base::Context& ctx, std::string_view dir);
  // The names in `dir`, without "." and "..".
  [[nodiscard]] base::Result<std::vector<std::string>> list(const base::Context& ctx,
                                                            std::string_view dir);
  // Writes everything `read` yields into a new file at "<path>.part"
  // (created with `mode`), then renames it over `path`. `read` fills the
  // buffer and returns the bytes given, 0 at the end. Once the part file's
  // open is sent, any failure, the context's end included, removes the
  // part within a clean-up limit of its own (5 s); a rename cut short is
  // waited for within that limit, and when it went through the upload
  // succeeds: the file is stored whole.
  using Reader = std::function<base::Result<std::size_t>(char* buf, std::size_t n)>;
  [[nodiscard]] base::Status upload(const base::Context& ctx, std::string_view path,
                                    const Reader& read, mode_t mode = 0600);
  // Removes a file; a missing one is an error carrying ErrNotExist.
  [[nodiscard]] base::Status remove(const base::Context& ctx, std::string_view path);
  void close();

 private:
  struct Reply;
  // What an upload has sent so far, for its clean-up.
  struct Upload {
    std::string part;
    std::uint32_t open_id = 0;
    std::uint32_t close_id = 0;         // 0 until the close is sent
    std::uint32_t rename_id = 0;        // 0 until the rename is sent
    std::optional<std::string> handle;  // while the part is open
  };
  explicit SftpSession(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  [[nodiscard]] base::Status send(const base::Context& ctx, std::uint8_t type, std::uint32_t id,
                                  std::string_view body);
  [[nodiscard]] base::Result<Reply> receive(const base::Context& ctx);
  // The reply to request `id`, dropping those to earlier requests whose
  // callers gave up on them.
  [[nodiscard]] base::Result<Reply> replyTo(const base::Context& ctx, std::uint32_t id);
  [[nodiscard]] base::Result<Reply> call(const base::Context& ctx, std::uint8_t type,
                                         std::string_view body);
  [[nodiscard]] static base::Status statusOf(std::string_view op, std::string_view path,
                                             const Reply& r);
  [[nodiscard]] static base::Result<std::string> handleOf(std::string_view op,
                                                          std::string_view path, const Reply& r);
  [[nodiscard]] base::Status storePart(const base::Context& ctx, Upload& up, std::string_view path,
                                       const Reader& read);
  [[nodiscard]] base::Status writePart(const base::Context& ctx, const Upload& up,
                                       const Reader& read);
  [[nodiscard]] base::Status abandonPart(Upload& up, const base::Error& err);
  [[nodiscard]] base::Status statusCall(const base::Context& ctx, std::string_view op,
                                        std::string_view path, std::uint8_t type,
                                        std::string_view body);
  [[nodiscard]] base::Result<bool> isDir(const base::Context& ctx, std::string_view path);
  [[nodiscard]] base::Result<std::string> openHandle(const base::Context& ctx, std::string_view op,
                                                     std::string_view path, std::uint8_t type,
                                                     std::string_view body);
  void closeHandle(const base::Context& ctx, const std::string& handle);
  [[nodiscard]] base::Status rename(const base::Context& ctx, std::string_view from,
                                    std::string_view to);

  std::shared_ptr<Channel> channel_;
  std::string inbox_;
  std::deque<std::uint32_t> unanswered_;  // ids of requests sent, in order
  std::uint32_t next_id_ = 1;
  bool posix_rename_ = false;
};

}  // namespace tarvik::net::ssh
