// The game-process lease across processes, and starting and watching a child with its output
// captured.
#include "gameprocess/gameprocess.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "core/cancel.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(GameProcessLease, OneHolderAcrossOpens) {
  testsupport::TempDir dir;
  EXPECT_FALSE(gameprocess::IsRunning(dir.path()));
  auto lease = gameprocess::Acquire(dir.path());
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_TRUE(gameprocess::IsRunning(dir.path()));
  auto second = gameprocess::Acquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(gameprocess::kClientAlreadyRunning));
  EXPECT_EQ(second.error().Message(), "Minecraft client is already running");

  ASSERT_TRUE((*lease)->Release());
  ASSERT_TRUE((*lease)->Release());  // twice is fine
  EXPECT_FALSE(gameprocess::IsRunning(dir.path()));
  platform::SpawnOptions o;
  EXPECT_EQ((*lease)->ConfigureCommand(&o).error().Message(), "Minecraft process lease is closed");
  EXPECT_EQ((*lease)->ConfigureCommand(nullptr).error().Message(), "Minecraft command is nil");
}

// Another launcher's probe holds the lock for a moment: a launch at that moment still gets the lease.
TEST(GameProcessLease, AProbeAtTheSameMomentDoesNotRefuseTheLaunch) {
  testsupport::TempDir dir;
  ASSERT_FALSE(gameprocess::IsRunning(dir.path()));  // creates the lock file
  core::Fd probe(::open((dir / std::string(gameprocess::kLockFileName)).c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(probe);
  ASSERT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);  // as a probe of an earlier version takes it
  std::jthread done_probing([&] {
    std::this_thread::sleep_for(5ms);
    ::flock(probe.get(), LOCK_UN);
  });
  auto lease = gameprocess::Acquire(dir.path());
  ASSERT_TRUE(lease) << lease.error().Message();
  done_probing.join();
  // Probes of this version share the lock: two at once both see that no game runs.
  core::Fd other(::open((dir / std::string(gameprocess::kLockFileName)).c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE((*lease)->Release());
  ASSERT_EQ(::flock(other.get(), LOCK_SH | LOCK_NB), 0);
  EXPECT_FALSE(gameprocess::IsRunning(dir.path()));
}

// The lock directory decides who may see or block the lease: it must be this user's own, 0700.
TEST(GameProcessLease, TheLockDirectoryMustBeOwnedByThisUserAndPrivate) {
  testsupport::TempDir dir;
  const fs::path wide = dir / "wide";
  fs::create_directory(wide);
  ASSERT_EQ(::chmod(wide.c_str(), 0777), 0);
  auto lease = gameprocess::Acquire(wide);
  ASSERT_TRUE(lease) << lease.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(wide.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // ours: tightened
  ASSERT_TRUE((*lease)->Release());

  const fs::path link = dir / "link";
  fs::create_directory_symlink(wide, link);
  auto through_link = gameprocess::Acquire(link);
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(through_link.error().Is(core::ErrorKind::kPermission)) << through_link.error().Message();

  if (::getuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
  const fs::path foreign = dir / "foreign";
  fs::create_directory(foreign);
  ASSERT_EQ(::chmod(foreign.c_str(), 0700), 0);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  auto refused = gameprocess::Acquire(foreign);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(core::ErrorKind::kPermission)) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("is not owned by this user"), std::string::npos) << refused.error().Message();
  EXPECT_FALSE(fs::exists(foreign / std::string(gameprocess::kLockFileName)));
  EXPECT_FALSE(gameprocess::IsRunning(foreign));
}

// The started process keeps the lock after the launcher let go of its copy, exactly while it runs.
TEST(GameProcessLease, TheGameHoldsTheLockUntilItEnds) {
  testsupport::TempDir dir;
  auto lease = gameprocess::Acquire(dir.path());
  ASSERT_TRUE(lease);
  platform::SpawnOptions o;
  o.working_dir = dir.path();
  o.output = dir / "game.log";
  o.new_session = true;
  ASSERT_TRUE((*lease)->ConfigureCommand(&o));
  auto pid = platform::Spawn({"/bin/sh", "-c", "echo out; echo err >&2; pwd; while [ ! -f release ]; do sleep 0.02; done; exit 3"}, o);
  ASSERT_TRUE(pid) << pid.error().Message();
  ASSERT_TRUE((*lease)->Release());
  EXPECT_TRUE(gameprocess::IsRunning(dir.path()));
  EXPECT_FALSE(gameprocess::Acquire(dir.path()));

  ASSERT_TRUE(core::WriteFileAtomic(dir / "release", ""));
  auto status = platform::WaitChild(*pid);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(status->signal, 0);
  EXPECT_FALSE(gameprocess::IsRunning(dir.path()));
  EXPECT_EQ(core::ReadFile(dir / "game.log").value(), "out\nerr\n" + dir.path().string() + "\n");
}

TEST(GameProcessWait, StopLeavesTheChildRunning) {
  auto pid = platform::Spawn({"/bin/sh", "-c", "sleep 5"}, {});
  ASSERT_TRUE(pid);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto waited = platform::WaitChild(*pid, stop.get_token());
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(core::ErrorKind::kCancelled));
  ::kill(*pid, SIGKILL);
  auto status = platform::WaitChild(*pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

}  // namespace
