// The real GTK shell on an X display (scripts/test-desktop runs it under Xvfb): how it ends. Each
// test runs in a process of its own (a caught SIGTERM stays caught for the process).
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "shell/shell.h"
#include "shell/ui_thread.h"

namespace {

using namespace std::chrono_literals;

const shell::EmbeddedFile kPage[] = {
    {"index.html", "text/html", "<!doctype html><title>Tavrolin</title><p>page</p>"},
};

shell::Options PageOptions() {
  shell::Options o;
  o.assets = kPage;
  return o;
}

// The shell must end even when the test's expectation does not hold: a hang fails fast instead
// of waiting for the test timeout.
template <typename T>
void WaitOrDie(std::future<T>& f, const char* what) {
  if (f.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "timed out: %s\n", what);
    std::_Exit(1);
  }
}

TEST(GtkShellTest, AThreadWaitingForTheUIThreadIsReleasedBeforeTheShutdownHookJoinsIt) {
  // The tray's click callback shows the window (which waits for the UI thread); the shutdown hook
  // closes the tray, which joins that callback.
  std::jthread click;
  std::promise<void> go;
  std::promise<bool> clicked;
  auto clicked_future = clicked.get_future();
  shell::Options o = PageOptions();
  o.on_startup = [&](shell::Context& ctx) {
    click = std::jthread([&ctx, &clicked, started = go.get_future()]() mutable {
      started.wait();
      ctx.Show();
      clicked.set_value(ctx.IsMaximised());
    });
    ctx.Quit();
  };
  o.on_shutdown = [&](shell::Context&) {
    go.set_value();  // the click arrives after the loop has ended
    WaitOrDie(clicked_future, "the click callback waiting for the UI thread");
    click.join();
  };
  ASSERT_TRUE(shell::Run(o));
  EXPECT_FALSE(clicked_future.get());  // window operations after the loop do nothing
}

bool FolderPickerShown() {
  return shell::RunOnUISync([] {
           bool shown = false;
           GList* windows = gtk_window_list_toplevels();
           for (GList* w = windows; w != nullptr; w = w->next) {
             if (GTK_IS_FILE_CHOOSER(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) shown = true;
           }
           g_list_free(windows);
           return shown;
         })
      .value_or(false);
}

TEST(GtkShellTest, SigtermEndsTheShellWhileAFolderPickerIsOpen) {
  std::jthread picker;
  std::jthread terminator;
  std::promise<core::Result<std::string>> chosen;
  auto chosen_future = chosen.get_future();
  shell::Options o = PageOptions();
  o.on_startup = [&](shell::Context& ctx) {
    picker = std::jthread([&ctx, &chosen] { chosen.set_value(ctx.ChooseDirectory("Choose a folder", "/tmp")); });
    terminator = std::jthread([](std::stop_token stop) {
      while (!stop.stop_requested() && !FolderPickerShown()) std::this_thread::sleep_for(50ms);
      if (!stop.stop_requested()) ::kill(::getpid(), SIGTERM);
    });
  };
  o.on_shutdown = [&](shell::Context&) {
    WaitOrDie(chosen_future, "the folder picker to close");
    picker.join();
    terminator.request_stop();
    terminator.join();
  };
  std::promise<core::Status> ran;
  auto ran_future = ran.get_future();
  std::jthread watchdog([&ran_future](std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!stop.stop_requested() && ran_future.wait_for(100ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "timed out: the shell did not end after SIGTERM\n");
        std::_Exit(1);
      }
    }
  });
  ran.set_value(shell::Run(o));
  ASSERT_TRUE(ran_future.get());
  auto result = chosen_future.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(core::ErrorKind::kCancelled)) << result.error().Message();
}

}  // namespace
