// Whole-process cost of one backup of a 200 MB tree (text and random
// files) from a local sshd node: `tarvik cluster backup run` to an SFTP
// target on the same sshd against `ssh node tar -czf - ... | ssh target
// 'cat > f'`, and to S3 (s3rver behind the signature-checking proxy)
// against the same stream into a local file plus an upload of that archive
// with python3-botocore. Debian's s3cmd is not installed here, so botocore
// (what the proxy already runs on) is the S3 client we measure against.
// Prints wall times, ratios (goal: at most 1.2 times each) and our peak
// resident set (goal: at most 32 MiB, never the archive in memory); never
// fails a test run.
#include "cluster/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "cluster/remote.h"
#include "support/process.h"
#include "support/s3_server.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

using namespace tarvik;
using bench::Clock;
using bench::ms;

namespace {

constexpr int kDirs = 50;
constexpr std::size_t kFileBytes = 1 << 20;  // four files a directory: 200 MiB
constexpr const char* kAccess = "AKIDTARVIKBENCH";
constexpr const char* kSecret = "bench-secret-key";
constexpr const char* kBucket = "backups";

// The upload of one file with botocore: endpoint, bucket, key and path as
// arguments, the keys from the environment.
constexpr const char* kBotocorePut = R"(import os, sys
import botocore.session
from botocore.config import Config
endpoint, bucket, key, path = sys.argv[1:5]
client = botocore.session.get_session().create_client(
    "s3", region_name="us-east-1", endpoint_url="http://" + endpoint,
    aws_access_key_id=os.environ["BENCH_S3_ACCESS"],
    aws_secret_access_key=os.environ["BENCH_S3_SECRET"],
    config=Config(s3={"addressing_style": "path"}))
with open(path, "rb") as body:
    client.put_object(Bucket=bucket, Key=key, Body=body)
)";

// Log-like lines that gzip compresses well but not to nothing.
void writeText(const std::string& path, std::uint32_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::size_t written = 0;
  char line[160];
  for (std::uint32_t i = 0; written < kFileBytes; ++i) {
    seed = seed * 1664525u + 1013904223u;
    int n = std::snprintf(line, sizeof line,
                          "2026-12-15T%02u:%02u:%02uZ web-%02u nginx[%u]: GET /api/v1/items/%u "
                          "status=%u took=%ums\n",
                          (seed >> 8) % 24, (seed >> 13) % 60, (seed >> 19) % 60, seed % 40,
                          1000 + (seed >> 3) % 9000, i, 200 + (seed >> 5) % 4 * 100,
                          (seed >> 11) % 900);
    out.write(line, n);
    written += static_cast<std::size_t>(n);
  }
}

bool writeTree(const std::string& root) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string buf(kFileBytes, '\0');
  for (int d = 0; d < kDirs; ++d) {
    std::string dir = root + "/d" + std::to_string(d);
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
    for (int f = 0; f < 2; ++f) {
      writeText(dir + "/log" + std::to_string(f) + ".txt", static_cast<std::uint32_t>(d * 2 + f));
      random.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      std::ofstream(dir + "/blob" + std::to_string(f) + ".bin", std::ios::binary) << buf;
    }
  }
  return random.good();
}

// The OpenSSH client as one shell word list, logging in as `user`.
std::string sshCommand(const testing::Sshd& sshd, const std::string& user) {
  std::string words =
      "ssh -o BatchMode=yes -o StrictHostKeyChecking=no "
      "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR";
  words += " -i " + cluster::shellQuote(sshd.clientKeyPath());
  words += " -p " + std::to_string(sshd.port()) + " " + cluster::shellQuote(user + "@127.0.0.1");
  return words;
}

long long fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void printRun(const char* what, double ours, double anchor, long rss_kib) {
  std::printf("  %s: tarvik %8.1f ms, anchor %8.1f ms, ratio %.2f (goal <= 1.2)\n", what, ours,
              anchor, anchor > 0 ? ours / anchor : 0.0);
  std::printf("  %s: tarvik peak RSS %.1f MiB (goal <= 32)\n", what, rss_kib / 1024.0);
}

}  // namespace

int main() {
  auto server = bench::BenchServer::start("backup");
  if (!server) return 0;
  const testing::Sshd& sshd = *server->sshd;
  const std::string& user = server->user;

  testing::TempDir tree, dest;
  ::chmod(tree.path().c_str(), 0755);
  ::chmod(dest.path().c_str(), 0755);
  if (!writeTree(tree.path())) {
    std::printf("backup: writing the tree failed\n");
    return 0;
  }
  if (testing::runProgram({"chown", user, dest.path()}) != 0) {
    std::printf("backup: cannot give %s the target directory\n", user.c_str());
    return 0;
  }

  const bench::TarvikHome s;
  const std::string port = std::to_string(sshd.port());
  auto added = s.run({"cluster", "connect", "--name", "node", "--host", "127.0.0.1", "--port", port,
                      "--user", user, "--key-path", sshd.clientKeyPath()});
  auto target = s.run({"cluster", "backup", "target", "add", "--name", "sftp", "--type", "sftp",
                       "--sftp-host", "127.0.0.1", "--sftp-port", port, "--sftp-user", user,
                       "--sftp-key", sshd.clientKeyPath(), "--sftp-base", dest.path()});
  auto plan = s.run({"cluster", "backup", "plan", "add", "--name", "tree", "--cluster", "node",
                     "--target", "sftp", "--path", tree.path(), "--schedule=false"});
  for (const auto* r : {&added, &target, &plan}) {
    if (r->code != 0) {
      std::printf("backup: setting up failed: %s", r->err.c_str());
      return 0;
    }
  }

  // The command tarvik runs on the node, and the same through OpenSSH.
  const std::string remote_tar =
      cluster::loginShellCommand(cluster::buildRemoteTarStreamCommand({tree.path()}));
  const std::string ssh = sshCommand(sshd, user);
  const std::string stream = ssh + " " + cluster::shellQuote(remote_tar);

  std::printf("backup (user %s): %d MiB tree, half text, half random, one run each\n", user.c_str(),
              kDirs * 4);
  auto t0 = Clock::now();
  auto ours = s.run({"cluster", "backup", "run", "tree"});
  auto t1 = Clock::now();
  if (ours.code != 0) {
    std::printf("backup: tarvik to SFTP failed: %s", ours.err.c_str());
    return 0;
  }
  const std::string piped = dest.file("anchor.tar.gz");
  int anchor = testing::runProgram(
      {"sh", "-c",
       stream + " | " + ssh + " " + cluster::shellQuote("cat > " + cluster::shellQuote(piped))});
  auto t2 = Clock::now();
  if (anchor != 0) {
    std::printf("backup: the OpenSSH pipeline failed\n");
    return 0;
  }
  std::printf("  archive %.1f MiB\n", fileSize(piped) / 1048576.0);
  std::printf("  SFTP anchor: ssh node 'sh -lc tar -czf - ...' | ssh target 'cat > f'\n");
  printRun("SFTP", ms(t1 - t0), ms(t2 - t1), ours.max_rss_kb);

  testing::TempDir s3dir;
  std::string why;
  auto s3 = testing::S3Server::start(s3dir.path(), kBucket, kAccess, kSecret, &why);
  if (!s3) {
    std::printf("backup: S3 skipped: %s\n", why.c_str());
    return 0;
  }
  auto s3target = s.run({"cluster", "backup", "target", "add", "--name", "s3", "--type", "s3",
                         "--s3-endpoint", s3->endpoint(), "--s3-bucket", kBucket, "--s3-access-key",
                         kAccess, "--s3-secret-key", kSecret, "--s3-ssl=false", "--s3-path-style"});
  auto s3plan = s.run({"cluster", "backup", "plan", "add", "--name", "tree-s3", "--cluster", "node",
                       "--target", "s3", "--path", tree.path(), "--schedule=false"});
  if (s3target.code != 0 || s3plan.code != 0) {
    std::printf("backup: setting up S3 failed: %s%s", s3target.err.c_str(), s3plan.err.c_str());
    return 0;
  }
  t0 = Clock::now();
  auto ours_s3 = s.run({"cluster", "backup", "run", "tree-s3"});
  t1 = Clock::now();
  if (ours_s3.code != 0) {
    std::printf("backup: tarvik to S3 failed: %s", ours_s3.err.c_str());
    return 0;
  }
  testing::TempDir local;
  const std::string archive = local.file("tree.tar.gz");
  int streamed = testing::runProgram({"sh", "-c", stream + " > " + cluster::shellQuote(archive)});
  auto t2s = Clock::now();
  testing::ProcessOptions keys;
  keys.env = {{"BENCH_S3_ACCESS", kAccess}, {"BENCH_S3_SECRET", kSecret}};
  auto put = testing::runProcess({"/usr/bin/python3", "-c", kBotocorePut, s3->endpoint(), kBucket,
                                  "anchor/tree.tar.gz", archive},
                                 keys);
  auto t3 = Clock::now();
  if (streamed != 0) {
    std::printf("backup: the OpenSSH stream into a file failed\n");
    return 0;
  }
  if (put.code != 0) {
    std::printf("backup: the botocore upload failed (exit %d): %s%s\n", put.code, put.out.c_str(),
                put.err.c_str());
    return 0;
  }
  std::printf(
      "  S3 anchor: ssh node 'sh -lc tar -czf - ...' > f (%.1f ms), then a "
      "python3-botocore put_object of f (%.1f ms); s3cmd is not installed\n",
      ms(t2s - t1), ms(t3 - t2s));
  printRun("S3", ms(t1 - t0), ms(t3 - t1), ours_s3.max_rss_kb);
  return 0;
}
