// The dashboard's VM check against the stand-in virsh of the plugin stub
// account on a real sshd (web running, it's-vm shut off).
#include "monitor/vm_check.h"

#include <gtest/gtest.h>

#include <chrono>

#include "net/plugin_stub_user.h"

namespace tarvik::monitor {
namespace {

using namespace std::chrono_literals;

class VMCheckTest : public net::StubbedNodeTest {
 protected:
  static base::Context within20s() {
    return base::Context::withTimeout(base::Context::background(), 20s);
  }
};

TEST_F(VMCheckTest, WarningsOfThePolicy) {
  auto quiet = vmAlertWarnings(service_, within20s(), "clu_stubbed");
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_TRUE(quiet->empty());  // the policy is off

  ASSERT_TRUE(service_.SetVMAlertPolicy("stubbed", true, true, 2));
  auto warned = vmAlertWarnings(service_, within20s(), "clu_stubbed");
  ASSERT_TRUE(warned) << warned.error().message();
  EXPECT_EQ(*warned, (std::vector<std::string>{"1 VM(s) are shut off: it's-vm",
                                               "running VM count 1 is below min_running=2"}));
}

TEST_F(VMCheckTest, ErrorsComeBack) {
  auto missing = vmAlertWarnings(service_, within20s(), "clu_gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), cluster::ErrClusterNotFound)) << missing.error().message();

  auto ctx = base::Context::withCancel(base::Context::background());
  ctx.cancel();
  auto cancelled = vmAlertWarnings(service_, ctx, "clu_stubbed");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::is(cancelled.error(), base::ErrCanceled)) << cancelled.error().message();
}

}  // namespace
}  // namespace tarvik::monitor
