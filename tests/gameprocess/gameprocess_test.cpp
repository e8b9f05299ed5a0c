// The game-process lease across processes, and starting and watching a child with its output
// captured.
#include "gameprocess/gameprocess.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "core/cancel.h"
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
