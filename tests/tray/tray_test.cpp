// Runs on a private session bus (dbus-run-session, see CMakeLists.txt) with a small
// StatusNotifierWatcher of its own.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "tray/test_watcher.h"
#include "tray/tray.h"

namespace {

using namespace std::chrono_literals;

using testsupport::BusCall;
using testsupport::Connect;
using testsupport::HasOwner;
using testsupport::TestWatcher;

// Plays the tray host's side of the conversation. client_ is a connection separate from the
// service under test, so what it sees of names, properties and clicks is what another process
// would see.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once and the test body does not run, but TearDown still does, with
    // client_ null; hence the check there.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs a session bus (dbus-run-session)";
    client_ = Connect();
  }
  void TearDown() override {
    if (client_) g_object_unref(client_);
  }
  // Sends the item the call a tray host makes for a click, with 10, 20 as the screen position. The
  // call is synchronous, so the item has answered when this returns. A failed ASSERT here leaves
  // only this helper and not the calling test.
  void Click(const tray::Service& s, const char* method = "Activate") {
    std::string err;
    GVariant* r = BusCall(client_, s.BusName().c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                          g_variant_new("(ii)", 10, 20), &err);
    ASSERT_NE(r, nullptr) << err;
    g_variant_unref(r);
  }
  GDBusConnection* client_ = nullptr;
};

// A bus daemon of the test's own, which the test can freeze (SIGSTOP) to make calls fail.
class PrivateBus {
 public:
  PrivateBus() {
    // With --fork the started command exits once the daemon is up, so pclose returns while the
    // daemon lives on. It is no longer a child that pclose could end, which is why its pid is read
    // here: the address is on the first line and the pid on the second.
    FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (out == nullptr) return;
    char line[512];
    // strcspn gives the index of the newline, or the full length when there is none, so the
    // address is stored without its line end.
    if (std::fgets(line, sizeof line, out) != nullptr) address_ = std::string(line, std::strcspn(line, "\n"));
    if (std::fgets(line, sizeof line, out) != nullptr) pid_ = std::atoi(line);
    pclose(out);
  }
  ~PrivateBus() {
    // The test on pid_ matters because kill with pid 0 signals the caller's whole process group.
    // SIGCONT comes first since a stopped process does not act on SIGTERM until it is continued.
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGTERM);
    }
  }
  const std::string& Address() const { return address_; }
  void Freeze() { ::kill(pid_, SIGSTOP); }
  void Thaw() { ::kill(pid_, SIGCONT); }
  // A daemon that failed to start leaves the address empty or pid_ at 0. Tests must check this
  // before Freeze or Thaw, which use pid_ unchecked.
  bool Ok() const { return !address_.empty() && pid_ > 0; }

 private:
  std::string address_;
  pid_t pid_ = 0;
};

// The value of one of the item's properties, or nullptr when the item does not answer.
GVariant* ItemProperty(GDBusConnection* c, const tray::Service& s, const char* name) {
  GVariant* r = BusCall(c, s.BusName().c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (r == nullptr) return nullptr;
  GVariant* inner = nullptr;
  // Properties.Get wraps the value in a variant. This takes the inner value out as a reference of
  // its own, so the reply can be released and the caller unrefs only what it gets back.
  g_variant_get(r, "(v)", &inner);
  g_variant_unref(r);
  return inner;
}

// Polls every 20 ms. The condition is tried before the clock is looked at, so one that already
// holds returns true at once, without a sleep.
template <typename F>
bool WaitFor(F&& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// No TestWatcher is made here, so nobody owns the watcher name on the private bus and creating the
// service has to fail.
TEST_F(TrayTest, NoWatcherNoTray) {
  auto s = tray::NewService([] {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "no status notifier watcher on the session bus");
}

TEST_F(TrayTest, ShowRegistersOnceWithTheTooltipAndCloseRemovesTheItem) {
  TestWatcher watcher;
  auto s = tray::NewService([] {});
  ASSERT_TRUE(s) << s.error().Message();
  tray::Service& tray = **s;
  EXPECT_FALSE(tray.Visible());
  // Creating the service does not yet claim its bus name; that happens in Show.
  EXPECT_FALSE(HasOwner(client_, tray.BusName()));

  ASSERT_TRUE(tray.Show());
  // The second Show has to succeed without registering again: the watcher's list below holds the
  // name exactly once.
  ASSERT_TRUE(tray.Show());
  EXPECT_TRUE(tray.Visible());
  EXPECT_EQ(watcher.Registered(), std::vector<std::string>{tray.BusName()});
  EXPECT_TRUE(HasOwner(client_, tray.BusName()));

  GVariant* tip = BusCall(client_, tray.BusName().c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                          "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
  ASSERT_NE(tip, nullptr);
  GVariant* inner = nullptr;
  g_variant_get(tip, "(v)", &inner);
  const gchar* title = nullptr;
  // ToolTip is a structure of icon name, icon pixmaps, title and text, so index 2 is the title.
  // The string is borrowed from `inner` and must be compared before that is released.
  g_variant_get_child(inner, 2, "&s", &title);
  EXPECT_STREQ(title, "Tavrolin — Minecraft запущен");
  g_variant_unref(inner);
  g_variant_unref(tip);

  ASSERT_TRUE(tray.Close());
  EXPECT_FALSE(tray.Visible());
  EXPECT_FALSE(HasOwner(client_, tray.BusName()));
  ASSERT_TRUE(tray.Close());  // again: nothing to do
  // Closing is final: Show now reports kClosed, while Hide still succeeds because nothing is left
  // to withdraw.
  auto again = tray.Show();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "system tray service is closed");
  EXPECT_TRUE(again.error().Is(tray::kClosed));
  EXPECT_TRUE(tray.Hide());
}

TEST_F(TrayTest, HideWithdrawsTheItemAndShowBringsItBack) {
  TestWatcher watcher;
  auto s = tray::NewService([] {});
  ASSERT_TRUE(s);
  tray::Service& tray = **s;
  EXPECT_TRUE(tray.Hide());  // nothing shown: nothing to do
  ASSERT_TRUE(tray.Show());
  ASSERT_TRUE(tray.Hide());
  EXPECT_FALSE(tray.Visible());
  EXPECT_FALSE(HasOwner(client_, tray.BusName()));
  ASSERT_TRUE(tray.Show());
  EXPECT_TRUE(HasOwner(client_, tray.BusName()));
  // The watcher only ever appends, so the two entries are the two Show calls; Hide removes nothing
  // from this list.
  EXPECT_EQ(watcher.Registered().size(), 2u);
}

TEST_F(TrayTest, LeftClickRunsTheCallbackOnItsOwnTaskAndOtherClicksDoNothing) {
  TestWatcher watcher;
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool hidden_from_callback = false;
  // The callback needs the service that NewService has not returned yet, so it goes through this
  // pointer. It is filled in before Show, and so before a click can reach the item.
  tray::Service* self = nullptr;
  auto s = tray::NewService([&] {
    // The callback may use the tray itself (restoring from the tray hides the icon).
    auto st = self->Hide();
    std::lock_guard lock(mu);
    hidden_from_callback = st.has_value();
    ++calls;
    cv.notify_all();
  });
  ASSERT_TRUE(s);
  self = s->get();
  ASSERT_TRUE(self->Show());

  // The two clicks that must do nothing go first. Each has been answered before Activate is sent,
  // so a callback started by one of them would show up in `calls`.
  Click(*self, "SecondaryActivate");
  Click(*self, "ContextMenu");
  Click(*self, "Activate");
  {
    std::unique_lock lock(mu);
    // The predicate covers a callback that finished before this wait began, whose notification
    // nobody was there to hear.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return calls > 0; }));
  }
  EXPECT_TRUE(hidden_from_callback);
  EXPECT_FALSE(self->Visible());
  std::this_thread::sleep_for(200ms);  // a right or middle click would have counted by now
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, 1);
}

TEST_F(TrayTest, CloseWaitsForARunningCallback) {
  TestWatcher watcher;
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  auto s = tray::NewService([&] {
    // `entered` proves the callback is running before Close is called, and `finished` turns true
    // only 300 ms later. A Close that did not wait would return while it is still false.
    entered.set_value();
    std::this_thread::sleep_for(300ms);
    finished = true;
  });
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Show());
  Click(**s);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE((*s)->Close());
  EXPECT_TRUE(finished);
}

TEST_F(TrayTest, AShownItemRegistersAgainWhenTheWatcherRestarts) {
  auto watcher = std::make_unique<TestWatcher>();
  auto s = tray::NewService([] {});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Show());
  ASSERT_EQ(watcher->Registered(), std::vector<std::string>{(*s)->BusName()});
  watcher.reset();  // the tray host goes away ...
  watcher = std::make_unique<TestWatcher>();  // ... and comes back knowing nothing
  // The new watcher starts with an empty list, so a match can only come from a fresh registration.
  // It arrives on the service's own time, hence the polling.
  EXPECT_TRUE(WaitFor([&] { return watcher->Registered() == std::vector<std::string>{(*s)->BusName()}; }));

  // A hidden item stays away from the next watcher.
  ASSERT_TRUE((*s)->Hide());
  watcher.reset();
  watcher = std::make_unique<TestWatcher>();
  // An absence cannot be polled for, so the test allows 300 ms in which a wrong registration would
  // arrive.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(watcher->Registered().empty());
}

TEST_F(TrayTest, AfterAFailedHideTheItemCountsAsVisibleAndShowPublishesItAgain) {
  PrivateBus bus;
  ASSERT_TRUE(bus.Ok()) << "dbus-daemon did not start";
  // The watcher, the client and the service all use the private daemon, so freezing it leaves the
  // session bus of the other tests alone.
  TestWatcher watcher(bus.Address());
  GDBusConnection* client = Connect(bus.Address());
  // The short call timeout makes Hide against the frozen daemon fail after about 300 ms.
  auto s = tray::NewService([] {}, {.bus_address = bus.Address(), .call_timeout_ms = 300});
  ASSERT_TRUE(s) << s.error().Message();
  tray::Service& tray = **s;
  ASSERT_TRUE(tray.Show());

  bus.Freeze();
  auto hidden = tray.Hide();
  // Thawed before the result is checked, as everything that follows needs a daemon that answers.
  bus.Thaw();
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(hidden.error().Message().starts_with("remove system tray icon: ")) << hidden.error().Message();
  EXPECT_TRUE(tray.Visible());

  // Whatever the bus made of the half-done withdrawal, Show puts the whole item back.
  ASSERT_TRUE(tray.Show());
  EXPECT_TRUE(WaitFor([&] { return HasOwner(client, tray.BusName()); }));
  GVariant* title = ItemProperty(client, tray, "Title");
  ASSERT_NE(title, nullptr) << "the item is not exported";
  EXPECT_STREQ(g_variant_get_string(title, nullptr), "Tavrolin");
  g_variant_unref(title);
  // One registration from each of the two Show calls; the failed Hide in between did not make the
  // second one a no-op.
  EXPECT_EQ(watcher.Registered().size(), 2u);

  ASSERT_TRUE(tray.Hide());
  EXPECT_FALSE(tray.Visible());
  EXPECT_TRUE(WaitFor([&] { return !HasOwner(client, tray.BusName()); }));
  ASSERT_TRUE(tray.Close());
  g_object_unref(client);
}

// Returns an empty string for a file that cannot be opened as well as for an empty one, so a
// caller that needs the content has to check for emptiness.
std::string ReadFile(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return "";
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST_F(TrayTest, TheIconIsTheLaunchersPictureOrElseTheThemeIcon) {
  TestWatcher watcher;
  const std::string png = ReadFile(TAVROLIN_SOURCE_DIR "/frontend/src/assets/icon.png");
  ASSERT_FALSE(png.empty());
  struct Case {
    std::string png;
    bool pixels;
  };
  // Only the real picture yields pixels. No picture and bytes that do not decode both fall back to
  // the named theme icon, and neither makes the service fail.
  for (const Case& c : {Case{png, true}, Case{"", false}, Case{"not a picture", false}}) {
    auto s = tray::NewService([] {}, {.icon_png = c.png});
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Show());
    GVariant* name = ItemProperty(client_, **s, "IconName");
    GVariant* pixmaps = ItemProperty(client_, **s, "IconPixmap");
    ASSERT_NE(name, nullptr);
    ASSERT_NE(pixmaps, nullptr);
    // The item offers one of the two forms and not both: with pixels the name is empty, and with a
    // name the pixmap list below is empty.
    EXPECT_STREQ(g_variant_get_string(name, nullptr), c.pixels ? "" : "application-x-executable");
    if (c.pixels) {
      ASSERT_GE(g_variant_n_children(pixmaps), 3u);
      bool opaque_somewhere = false;
      bool transparent_somewhere = false;
      for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
        gint32 w = 0, h = 0;
        GVariant* bytes = nullptr;
        // The @ay form hands out the byte array as a GVariant with its own reference, which the
        // loop releases at the end of each round.
        g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
        gsize n = 0;
        const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
        EXPECT_GE(w, 16);
        EXPECT_EQ(w, h);
        // Four bytes a pixel with no row padding: a 16 by 16 picture must carry exactly 1024
        // bytes.
        EXPECT_EQ(n, static_cast<gsize>(w) * h * 4);
        for (gsize p = 0; p + 3 < n; p += 4) {  // ARGB: the first byte of each pixel is its alpha
          opaque_somewhere |= data[p] == 255;
          transparent_somewhere |= data[p] == 0;
        }
        g_variant_unref(bytes);
      }
      // The launcher's icon is a round picture on a transparent square.
      EXPECT_TRUE(opaque_somewhere);
      EXPECT_TRUE(transparent_somewhere);
    } else {
      EXPECT_EQ(g_variant_n_children(pixmaps), 0u);
    }
    g_variant_unref(name);
    g_variant_unref(pixmaps);
  }
}

}  // namespace
