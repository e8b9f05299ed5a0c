#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>

#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/headless.h"
#include "shell/shell.h"
#include "shell/ui_thread.h"
#include "shell/worker_pool.h"

namespace {

using shell::Outcome;

shell::Bindings Sample() {
  shell::Bindings b;
  b.Bind("Version", [] { return std::string("1.0.31"); });
  b.Bind("Add", [](int a, int b) { return a + b; });
  b.Bind("Greet", [](std::string name, bool loud) -> core::Result<std::string> {
    if (name.empty()) return core::Fail("empty name");
    return loud ? "HELLO " + name : "hello " + name;
  });
  b.Bind("Check", [](std::string v) -> core::Status {
    if (v != "ok") return core::Fail(core::Error::Wrap("check value", core::Error("not ok")));
    return core::Ok();
  });
  b.Bind("Nothing", [] {});
  b.Bind("Throws", []() -> int { throw std::runtime_error("boom"); });
  return b;
}

TEST(BridgeTest, CallsSettleWithTheResultOrTheErrorMessage) {
  const auto b = Sample();
  struct Case {
    std::string message;
    bool ok;
    core::Json value;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"op":"Version","args":[]})", true, "1.0.31"},
      {R"({"id":2,"op":"Add","args":[2,40]})", true, 42},
      {R"({"id":3,"op":"Greet","args":["anna",true]})", true, "HELLO anna"},
      {R"({"id":4,"op":"Greet","args":["",false]})", false, "empty name"},
      {R"({"id":5,"op":"Check","args":["no"]})", false, "check value: not ok"},
      {R"({"id":6,"op":"Check","args":["ok"]})", true, nullptr},
      {R"({"id":7,"op":"Nothing","args":[]})", true, nullptr},
      {R"({"id":8,"op":"Throws","args":[]})", false, "Throws failed: boom"},
      {R"({"id":9,"op":"Missing","args":[]})", false, R"(unknown operation "Missing")"},
      {R"({"id":10,"op":"Add","args":[1]})", false, "Add takes 2 arguments, got 1"},
      {R"({"id":11,"op":"Version","args":{}})", false, "Version: arguments must be a list"},
      {R"({"id":12,"args":[]})", false, "bridge call names no operation"},
  };
  for (const auto& c : cases) {
    Outcome out = shell::HeadlessShell::Call(b, c.message);
    EXPECT_EQ(out.ok, c.ok) << c.message;
    EXPECT_EQ(out.value, c.value) << c.message;
  }
}

TEST(BridgeTest, ArgumentsOfTheWrongTypeAreRejectedNamingTheArgument) {
  Outcome out = shell::HeadlessShell::Call(Sample(), R"({"id":1,"op":"Greet","args":["anna","yes"]})");
  ASSERT_FALSE(out.ok);
  EXPECT_TRUE(out.value.get<std::string>().starts_with("Greet: argument 2 does not fit")) << out.value;
}

TEST(BridgeTest, MessagesOutsideTheWireFormatDoNotParse) {
  const std::string deep = R"({"id":1,"op":"Version","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string huge = R"({"id":1,"op":"Version","args":[")" + std::string(shell::kMaxMessageBytes, 'a') + "\"]}";
  for (const std::string text : {std::string(""), std::string("nonsense"), std::string("[1,2]"),
                                 std::string(R"({"op":"Version"})"), std::string(R"({"id":"7","op":"Version"})"),
                                 std::string(R"({"id":1,"op":"Version","args":[1e400]})"),
                                 std::string(R"({"id":18446744073709551615,"op":"Version"})"),
                                 std::string(R"({"id":1.5,"op":"Version"})"), deep, huge}) {
    EXPECT_FALSE(shell::ParseCall(text)) << text.substr(0, 80);
  }
  auto call = shell::ParseCall(R"({"id":7,"op":"Add","args":[1,2]})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->op, "Add");
  EXPECT_EQ(call->args, core::Json::parse("[1,2]"));
}

TEST(BridgeTest, ScriptsCarryValuesAsLiteralsAndEventsOneOrNoPayload) {
  EXPECT_EQ(shell::SettleScript(3, Outcome::Success(core::Json{{"a", "x\"</script>\u2028"}})),
            "window.__tavrolinSettle && window.__tavrolinSettle(3, true, {\"a\":\"x\\\"</script>\u2028\"});");
  EXPECT_EQ(shell::SettleScript(4, Outcome::Failure("bad")),
            "window.__tavrolinSettle && window.__tavrolinSettle(4, false, \"bad\");");
  EXPECT_EQ(shell::EmitScript("launch:done", std::nullopt),
            "window.__tavrolinEmit && window.__tavrolinEmit(\"launch:done\");");
  EXPECT_EQ(shell::EmitScript("update:status", core::Json("ok")),
            "window.__tavrolinEmit && window.__tavrolinEmit(\"update:status\", \"ok\");");
  // A payload that is JSON null is still a payload.
  EXPECT_EQ(shell::EmitScript("x", core::Json(nullptr)), "window.__tavrolinEmit && window.__tavrolinEmit(\"x\", null);");
  // Invalid UTF-8 from a backend string cannot break the script.
  EXPECT_NO_THROW(shell::ScriptLiteral(core::Json(std::string("a\xff" "b"))));
}

TEST(BridgeTest, PageScriptListsTheBoundOperations) {
  const std::string script = shell::PageScript(Sample().Names());
  EXPECT_NE(script.find(R"(const OPERATIONS = ["Add","Check","Greet","Nothing","Throws","Version"];)"),
            std::string::npos);
  EXPECT_EQ(script.find("__TAVROLIN_OPERATIONS__"), std::string::npos);
  EXPECT_NE(script.find("window.webkit.messageHandlers.tavrolin.postMessage"), std::string::npos);
}

TEST(AssetsTest, FrontEndHasAnEntryPageAndMimeTypes) {
  const auto files = shell::FrontendFiles();
  const shell::EmbeddedFile* index = shell::FindFile(files, "/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "index.html");
  EXPECT_EQ(index->mime, "text/html");
  EXPECT_NE(index->data.find("<title>Tavrolin</title>"), std::string_view::npos);
  for (const auto& f : files) {
    if (f.path.ends_with(".js")) {
      EXPECT_EQ(f.mime, "text/javascript") << f.path;
    }
    if (f.path.ends_with(".css")) {
      EXPECT_EQ(f.mime, "text/css") << f.path;
    }
    if (f.path.ends_with(".png")) {
      EXPECT_EQ(f.mime, "image/png") << f.path;
    }
    if (f.path.ends_with(".woff2")) {
      EXPECT_EQ(f.mime, "font/woff2") << f.path;
    }
  }
  EXPECT_EQ(shell::FindFile(files, "/index.html?x=1#top"), index);
  EXPECT_EQ(shell::FindFile(files, "/no/such/file.js"), nullptr);
}

TEST(AssetsTest, EmbeddedBytesMatchTheFileOnDisk) {
  const auto files = shell::BridgeScriptFiles();
  ASSERT_EQ(files.size(), 1u);
  std::FILE* f = std::fopen(TAVROLIN_SOURCE_DIR "/src/shell/bridge/bridge.js", "rb");
  ASSERT_NE(f, nullptr);
  std::string disk;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) disk.append(buf, n);
  std::fclose(f);
  EXPECT_EQ(files[0].data, disk);
}

TEST(UrlPolicyTest, OnlyTheEmbeddedOriginIsInsideAndOnlyWebLinksGoOutside) {
  EXPECT_TRUE(shell::IsAppURL("tavrolin://app/"));
  EXPECT_TRUE(shell::IsAppURL("tavrolin://app/assets/x.js"));
  EXPECT_FALSE(shell::IsAppURL("tavrolin://app.evil/"));
  EXPECT_FALSE(shell::IsAppURL("tavrolin://other/"));
  EXPECT_FALSE(shell::IsAppURL("https://tavrolin.example/"));
  EXPECT_TRUE(shell::IsExternalURL("https://example.com/a"));
  EXPECT_TRUE(shell::IsExternalURL("HTTP://example.com"));
  EXPECT_TRUE(shell::IsExternalURL("mailto:support@example.com"));
  EXPECT_FALSE(shell::IsExternalURL("file:///etc/passwd"));
  EXPECT_FALSE(shell::IsExternalURL("javascript:alert(1)"));
  EXPECT_FALSE(shell::IsExternalURL("tavrolin://app/"));
}

TEST(WorkerPoolTest, RunsSlowCallsSideBySideAndFinishesQueuedWorkOnStop) {
  shell::WorkerPool pool(4);
  std::latch both(2);
  std::atomic<int> done{0};
  // Two calls that each wait for the other: they only finish when they run at the same time.
  for (int i = 0; i < 2; ++i) {
    pool.Submit([&] {
      both.arrive_and_wait();
      ++done;
    });
  }
  for (int i = 0; i < 20; ++i) pool.Submit([&] { ++done; });
  pool.Stop();
  EXPECT_EQ(done.load(), 22);
  EXPECT_LE(pool.ThreadCount(), 4u);
  pool.Submit([&] { ++done; });  // after Stop: dropped
  EXPECT_EQ(done.load(), 22);
}

TEST(UIThreadTest, WorkPostedWhileNoShellRunsIsDropped) {
  EXPECT_FALSE(shell::IsUIThread());
  EXPECT_FALSE(shell::RunOnUISync([] { return 1; }).has_value());
  EXPECT_FALSE(shell::RunOnUISync([] {}));
}

}  // namespace
