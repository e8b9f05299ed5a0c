/*
 * The tests send JSON call messages through a set of sample bindings and compare the settled
 * outcome, its failure kind and its wording, then pin the exact script text sent back to the page.
 * Further groups check the embedded front-end files, the URL, logging and content-policy rules,
 * the crash reload budget and the worker pool. The bridge tests share no state beyond the bindings
 * that Sample() builds afresh for each caller. The pool tests order their threads with latches and
 * atomics instead of sleeps, so the sequence of waits and releases is part of what they prove.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>

#include <mutex>
#include <thread>
#include <vector>

#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/headless.h"
#include "shell/policy.h"
#include "shell/shell.h"
#include "shell/ui_thread.h"
#include "shell/worker_pool.h"

namespace {

using shell::Outcome;

// Covers the different ways an operation can end: a plain value, nothing, a Result, a Status, or
// an exception. The page script test spells out the names of all eight bindings, so adding or
// renaming one here means changing that list too.
shell::Bindings Sample() {
  shell::Bindings b;
  b.Bind("Version", [] { return std::string("1.0.31"); });
  b.Bind("Add", [](int a, int b) { return a + b; });
  // The return type is written out so that both a string and a core::Fail can convert to it;
  // deduction would need one type for all the returns.
  b.Bind("Greet", [](std::string name, bool loud) -> core::Result<std::string> {
    if (name.empty()) return core::Fail("empty name");
    return loud ? "HELLO " + name : "hello " + name;
  });
  b.Bind("Check", [](std::string v) -> core::Status {
    // The wrap text goes in front of the inner error, so the page reads "check value: not ok".
    if (v != "ok") return core::Fail(core::Error::Wrap("check value", core::Error("not ok")));
    return core::Ok();
  });
  b.Bind("Nothing", [] {});
  // The exception's own text must not come back: the caller expects "Throws failed", never "boom".
  b.Bind("Throws", []() -> int { throw std::runtime_error("boom"); });
  b.Bind("Revoked", []() -> core::Status {
    // Kind and code belong to the sentinel, and both have to survive the wrapping below. The reply
    // reads "load user: session gone" and still carries "permission" and "session_gone".
    static constexpr core::Sentinel kGone{"session gone", core::ErrorKind::kPermission, "session_gone"};
    return core::FailWrap("load user", core::Error(kGone));
  });
  b.Bind("Busy", []() -> core::Status {
    core::Error e(core::ErrorKind::kRateLimited, "too many sign-in attempts");
    // The wait is given in seconds but reaches the page in milliseconds: 90 seconds here become a
    // retryAfterMs of 90000 in the expected reply.
    e.WithCode("auth.rate_limited").WithRetryAfter(std::chrono::seconds(90));
    return core::FailWrap("sign in", std::move(e));
  });
  return b;
}

TEST(BridgeTest, CallsSettleWithTheResultOrTheFailureWithItsKindAndCode) {
  const auto b = Sample();
  struct Case {
    std::string message;
    bool ok;
    core::Json value;  // the result, or the failure object
  };
  // Builds the failure object for errors that have neither a code nor a wait. Values are compared
  // as whole objects, so a reply with an extra "code" or "retryAfterMs" key would fail the case.
  auto failed = [](std::string message, std::string kind) {
    return core::Json{{"message", std::move(message)}, {"kind", std::move(kind)}};
  };
  // Errors an operation returns or throws without a kind of its own arrive as "other", while calls
  // the bridge turns down before running anything arrive as "invalid_argument". An operation that
  // returns nothing, or just an Ok status, succeeds with a JSON null.
  const std::vector<Case> cases = {
      {R"({"id":1,"op":"Version","args":[]})", true, "1.0.31"},
      {R"({"id":2,"op":"Add","args":[2,40]})", true, 42},
      {R"({"id":3,"op":"Greet","args":["anna",true]})", true, "HELLO anna"},
      {R"({"id":4,"op":"Greet","args":["",false]})", false, failed("empty name", "other")},
      {R"({"id":5,"op":"Check","args":["no"]})", false, failed("check value: not ok", "other")},
      {R"({"id":6,"op":"Check","args":["ok"]})", true, nullptr},
      {R"({"id":7,"op":"Nothing","args":[]})", true, nullptr},
      {R"({"id":8,"op":"Throws","args":[]})", false, failed("Throws failed", "other")},
      {R"({"id":9,"op":"Missing","args":[]})", false, failed(R"(unknown operation "Missing")", "invalid_argument")},
      {R"({"id":10,"op":"Add","args":[1]})", false, failed("Add takes 2 arguments, got 1", "invalid_argument")},
      {R"({"id":11,"op":"Version","args":{}})", false, failed("Version: arguments must be a list", "invalid_argument")},
      {R"({"id":12,"args":[]})", false, failed("bridge call names no operation", "invalid_argument")},
      // The code of a wrapped sentinel and a service's wait reach the page beside the text.
      {R"({"id":13,"op":"Revoked","args":[]})", false,
       {{"message", "load user: session gone"}, {"kind", "permission"}, {"code", "session_gone"}}},
      {R"({"id":14,"op":"Busy","args":[]})", false,
       {{"message", "sign in: too many sign-in attempts"},
        {"kind", "rate_limited"},
        {"code", "auth.rate_limited"},
        {"retryAfterMs", 90000}}},
  };
  for (const auto& c : cases) {
    // These messages have no "doc" token. ParseCall refuses such a message, but this entry point
    // takes it, so the cases can leave the token out.
    Outcome out = shell::HeadlessShell::Call(b, c.message);
    EXPECT_EQ(out.ok, c.ok) << c.message;
    EXPECT_EQ(out.value, c.value) << c.message;
  }
}

TEST(BridgeTest, ArgumentsThatDoNotFitAreRejectedInTheLaunchersWords) {
  shell::Bindings b = Sample();
  struct Shape {
    std::string name;
    int size = 0;
  };
  // A parameter narrower than int shows that the range check follows the declared type: 255 fits,
  // 256 does not, and -1 is refused instead of wrapping round to 255.
  b.Bind("Small", [](uint8_t v) { return int(v); });
  // An optional parameter takes null as "no value", and its refusal text changes to match: "must
  // be null or a string".
  b.Bind("Maybe", [](std::optional<std::string> v) { return v.value_or("none"); });
  b.Bind("List", [](std::vector<int> v) { return v.size(); });
  struct Case {
    std::string args;
    std::string op;
    std::string message;  // empty: the call succeeds
  };
  // The numbers sit on the edges of a 32-bit int. 4294967296 is 2^32, which plain truncation would
  // turn into 0, and -2147483649 is one below the minimum. The accepted pair uses both limits at
  // once, and its sum is -1, so the addition itself stays in range. For a list with a bad element,
  // the message names the whole argument and not the element.
  const std::vector<Case> cases = {
      {R"(["anna","yes"])", "Greet", "Greet: argument 2 must be true or false"},
      {R"([5,true])", "Greet", "Greet: argument 1 must be a string"},
      {R"(["1",2])", "Add", "Add: argument 1 must be a whole number"},
      {R"([1,true])", "Add", "Add: argument 2 must be a whole number"},
      {R"([1.5,2])", "Add", "Add: argument 1 must be a whole number"},
      {R"([4294967296,2])", "Add", "Add: argument 1 must be a whole number"},
      {R"([-2147483649,2])", "Add", "Add: argument 1 must be a whole number"},
      {R"([-2147483648,2147483647])", "Add", ""},
      {R"([256])", "Small", "Small: argument 1 must be a whole number"},
      {R"([-1])", "Small", "Small: argument 1 must be a whole number"},
      {R"([255])", "Small", ""},
      {R"([3])", "Maybe", "Maybe: argument 1 must be null or a string"},
      {R"([null])", "Maybe", ""},
      {R"([[1,"x"]])", "List", "List: argument 1 must be a list"},
  };
  for (const auto& c : cases) {
    // The arguments are spliced in as raw JSON, so a case reads as the page would send it, for
    // example {"id":1,"op":"Add","args":[1.5,2]}.
    const std::string msg = R"({"id":1,"op":")" + c.op + R"(","args":)" + c.args + "}";
    Outcome out = shell::HeadlessShell::Call(b, msg);
    if (c.message.empty()) {
      EXPECT_TRUE(out.ok) << msg << " " << out.value;
      continue;
    }
    ASSERT_FALSE(out.ok) << msg;
    EXPECT_EQ(out.Message(), c.message) << msg;
  }
}

TEST(BridgeTest, ExceptionTextsStayInTheLog) {
  shell::Bindings b;
  // The lone "{" passes as a valid string argument, so the failure comes from inside the
  // operation, where parsing throws. The reply names only the operation.
  b.Bind("Parse", [](std::string text) { return core::Json::parse(text).size(); });
  Outcome out = shell::HeadlessShell::Call(b, R"({"id":1,"op":"Parse","args":["{"]})");
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.Message(), "Parse failed");
}

TEST(BridgeTest, MessagesOutsideTheWireFormatDoNotParse) {
  const std::string huge = R"({"doc":"d","id":1,"op":"Version","args":[")" + std::string(shell::kMaxMessageBytes, 'x') +
                           R"("]})";
  // One character longer than the longest document token allowed.
  const std::string long_doc = R"({"doc":")" + std::string(shell::kMaxDocumentToken + 1, 'a') + R"(","id":1})";
  // Each text lacks a usable token or id, is not a JSON object, or holds a number out of range:
  // 1e400 is beyond a double, and 18446744073709551615 is beyond a signed 64-bit id. The oversized
  // text that puts "id" before "doc" shows that an id is recovered only from the page's own order,
  // with the token first.
  for (const std::string& text :
       {std::string(), std::string("nonsense"), std::string("[1,2]"), std::string(R"({"doc":"d","op":"Version"})"),
        std::string(R"({"doc":"d","id":"7","op":"Version"})"), std::string(R"({"id":7,"op":"Version"})"),
        std::string(R"({"doc":"","id":7,"op":"Version"})"), std::string(R"({"doc":7,"id":7,"op":"Version"})"),
        long_doc, std::string(100000, '[') + std::string(100000, ']'),
        // Too large or too deep, and no call id to answer: nothing can be settled.
        R"({"args":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"doc":"d","id":1})",
        std::string(R"({"id":1,"doc":"d","args":[")") + std::string(shell::kMaxMessageBytes, 'x') + R"("]})",
        std::string(R"({"doc":"d","id":1,"op":"Version","args":[1e400]})"),
        std::string(R"({"doc":"d","id":18446744073709551615,"op":"Version"})"),
        std::string(R"({"doc":"d","id":1.5,"op":"Version"})")}) {
    // Only the first 80 characters are printed, because some of these texts run to hundreds of
    // kilobytes or more.
    EXPECT_FALSE(shell::ParseCall(text)) << text.substr(0, 80);
  }
  // The well-formed counterpart, with the token, id, name and arguments each read back. The
  // assertion must come before the fields are used, since a refused parse has no call to look
  // into.
  auto call = shell::ParseCall(R"({"doc":"0f1e","id":7,"op":"Add","args":[1,2]})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->doc, "0f1e");
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->op, "Add");
  EXPECT_EQ(call->args, core::Json::parse("[1,2]"));
}

// A call the launcher will not decode, for its size or its depth, is still answered when the page's
// own layout gives its token and id: otherwise the page's promise would wait forever.
TEST(BridgeTest, CallsRefusedForSizeOrDepthSettleWhenTheirIdCanBeRead) {
  const auto b = Sample();
  // A hundred nested lists are past the depth limit yet tiny in bytes, while the next string is
  // flat but over the byte limit, so each case trips just one of the two checks.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string big = "[\"" + std::string(shell::kMaxMessageBytes, 'x') + "\"]";
  struct Case {
    std::string text;
    std::string doc;
    int64_t id;
    std::string message;
  };
  // Add is bound and would normally complain that it takes 2 arguments and got 1. Getting the size
  // or depth message instead shows that the refusal comes before the arguments are looked at. The
  // name with an escaped quote counts as unreadable, so the message falls back to "bridge call".
  const std::vector<Case> cases = {
      {R"({"doc":"0f1e","id":9,"op":"Add","args":)" + deep + "}", "0f1e", 9, "Add: the call is nested too deeply"},
      {R"({"doc":"0f1e","id":10,"op":"Add","args":)" + big + "}", "0f1e", 10, "Add: the call is too large"},
      // An operation name that cannot be read leaves the bridge to speak for the call.
      {R"({"doc":"ab","id":11,"args":)" + deep + "}", "ab", 11, "bridge call: the call is nested too deeply"},
      {R"({"doc":"ab","id":12,"op":"A\"dd","args":)" + deep + "}", "ab", 12, "bridge call: the call is nested too deeply"},
  };
  for (const auto& c : cases) {
    auto call = shell::ParseCall(c.text);
    ASSERT_TRUE(call) << c.text.substr(0, 80) << ": " << call.error().Message();
    EXPECT_EQ(call->doc, c.doc);
    EXPECT_EQ(call->id, c.id);
    // A refused call never runs, whatever its name says.
    const Outcome out = shell::Invoke(b, *call);
    ASSERT_FALSE(out.ok) << c.text.substr(0, 80);
    EXPECT_EQ(out.value, (core::Json{{"message", c.message}, {"kind", "invalid_argument"}})) << c.text.substr(0, 80);
  }
}

// The scripts are compared character for character. Each one first tests that the page function
// exists, so running it in a page without the bridge does nothing. Within a value the quote is
// escaped, while "</script>" and U+2028 pass through as they are. In the last check the literal is
// split after \xff because a following "b" would be read as part of the hex escape.
TEST(BridgeTest, ScriptsAddressTheDocumentAndCarryValuesAsLiterals) {
  EXPECT_EQ(shell::SettleScript("d1", 3, Outcome::Success(core::Json{{"a", "x\"</script>\u2028"}})),
            "window.__tavrolinSettle && window.__tavrolinSettle(\"d1\", 3, true, {\"a\":\"x\\\"</script>\u2028\"});");
  // A failure made from text alone gets the kind "invalid_argument" and no other keys.
  EXPECT_EQ(shell::SettleScript("d1", 4, Outcome::Failure("bad")),
            "window.__tavrolinSettle && window.__tavrolinSettle(\"d1\", 4, false, "
            "{\"message\":\"bad\",\"kind\":\"invalid_argument\"});");
  // With no payload the third argument is left out altogether, which the page can tell apart from
  // a null payload.
  EXPECT_EQ(shell::EmitScript("d2", "launch:done", std::nullopt),
            "window.__tavrolinEmit && window.__tavrolinEmit(\"d2\", \"launch:done\");");
  EXPECT_EQ(shell::EmitScript("d2", "update:status", core::Json("ok")),
            "window.__tavrolinEmit && window.__tavrolinEmit(\"d2\", \"update:status\", \"ok\");");
  // A payload that is JSON null is still a payload.
  EXPECT_EQ(shell::EmitScript("d2", "x", core::Json(nullptr)),
            "window.__tavrolinEmit && window.__tavrolinEmit(\"d2\", \"x\", null);");
  // A token that is not a plain word cannot break out of its literal.
  EXPECT_EQ(shell::SettleScript("\");alert(1);//", 1, Outcome::Success(nullptr)),
            "window.__tavrolinSettle && window.__tavrolinSettle(\"\\\");alert(1);//\", 1, true, null);");
  // Invalid UTF-8 from a backend string becomes the replacement character.
  EXPECT_EQ(shell::ScriptLiteral(core::Json(std::string("a\xff" "b"))), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(BridgeTest, PageScriptListsTheBoundOperations) {
  const std::string script = shell::PageScript(Sample().Names());
  // The names come out in alphabetical order, not in binding order: Sample() binds Version first,
  // and it is listed last.
  EXPECT_NE(script.find(R"(const OPERATIONS = ["Add","Busy","Check","Greet","Nothing","Revoked","Throws","Version"];)"),
            std::string::npos);
  EXPECT_EQ(script.find("__TAVROLIN_OPERATIONS__"), std::string::npos);
  // The limits in the script are checked against the C++ constants themselves, so the page and the
  // launcher cannot drift apart when one of them changes.
  EXPECT_NE(script.find(fmt::format("const MAX_MESSAGE = {};", shell::kMaxMessageUnits)), std::string::npos);
  EXPECT_NE(script.find(fmt::format("const MAX_DEPTH = {};", core::kJsonMaxDepth)), std::string::npos);
  EXPECT_NE(script.find("window.webkit.messageHandlers.tavrolin"), std::string::npos);
  EXPECT_NE(script.find("const CONFIG = {};"), std::string::npos);
}

TEST(BridgeTest, PageScriptCarriesThePageConfigAsALiteral) {
  // The site value holds a closing script tag, a line separator and a quote followed by code, so
  // the config would break the script if it were pasted in without being turned into a literal.
  const core::Json config = {{"hosts", {{"content", "https://127.0.0.1:41001"}, {"site", "</script>\u2028\");x("}}}};
  const std::string script = shell::PageScript(Sample().Names(), config);
  EXPECT_NE(script.find("const CONFIG = " + shell::ScriptLiteral(config) + ";"), std::string::npos);
  EXPECT_EQ(script.find("__TAVROLIN_CONFIG__"), std::string::npos);
  // Anything but an object is no config at all.
  EXPECT_NE(shell::PageScript(Sample().Names(), core::Json("x")).find("const CONFIG = {};"), std::string::npos);
}

TEST(AssetsTest, FrontEndHasAnEntryPageAndMimeTypes) {
  const auto files = shell::FrontendFiles();
  const shell::EmbeddedFile* index = shell::FindFile(files, "/");
  // This must stop the test, because the entry is dereferenced in the lines that follow.
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "index.html");
  EXPECT_EQ(index->mime, "text/html");
  EXPECT_NE(index->data.find("<title>Tavrolin</title>"), std::string_view::npos);
  // Only these four extensions are checked; a file of another type passes whatever its MIME type
  // says.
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
  // The query and fragment are ignored in the lookup. Pointers are compared, so it has to be the
  // very same entry that "/" found.
  EXPECT_EQ(shell::FindFile(files, "/index.html?x=1#top"), index);
  EXPECT_EQ(shell::FindFile(files, "/no/such/file.js"), nullptr);
}

TEST(AssetsTest, EmbeddedBytesMatchTheFileOnDisk) {
  const auto files = shell::BridgeScriptFiles();
  ASSERT_EQ(files.size(), 1u);
  // Reads the script from the source tree, so the test needs that tree at run time. Binary mode
  // keeps line endings untouched for the byte comparison.
  std::FILE* f = std::fopen(TAVROLIN_SOURCE_DIR "/src/shell/bridge/bridge.js", "rb");
  ASSERT_NE(f, nullptr);
  std::string disk;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) disk.append(buf, n);
  std::fclose(f);
  EXPECT_EQ(files[0].data, disk);
}

TEST(UrlPolicyTest, OnlyTheEmbeddedOriginIsInsideAndOnlyWebLinksGoOutside) {
  // The host has to match as a whole: "app.evil" begins with "app" but is still outside. The
  // scheme of an external link is matched without regard to case, and the launcher's own address
  // does not count as external.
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

TEST(WorkerPoolTest, GrowsUpToItsLimitSoSlowCallsRunSideBySide) {
  shell::WorkerPool pool(4);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::latch release(1);
  std::latch four(4);
  for (int i = 0; i < 6; ++i) {
    pool.Submit([&] {
      const int now = ++running;
      // Raises the peak to this call's count without a lock. When the exchange fails it reloads p,
      // and the loop ends once another thread has stored a value at least as high.
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      four.count_down();
      release.wait();
      --running;
    });
  }
  four.wait();  // four calls that wait for each other's company: only a pool of four runs them
  EXPECT_EQ(pool.ThreadCount(), 4u);
  release.count_down();
  pool.Stop();
  EXPECT_EQ(peak.load(), 4);
}

TEST(WorkerPoolTest, StopRejectsQueuedCallsAndLetsRunningOnesFinish) {
  shell::WorkerPool pool(1);
  std::latch started(1);
  std::latch release(1);
  std::atomic<bool> first_finished{false};
  std::atomic<int> ran{0};
  std::atomic<int> rejected{0};
  pool.Submit(
      [&] {
        started.count_down();
        release.wait();
        first_finished = true;
      },
      [&] { ++rejected; });
  for (int i = 0; i < 10; ++i) pool.Submit([&] { ++ran; }, [&] { ++rejected; });
  // The first call must be running before Stop is called; otherwise it could still be in the queue
  // and be rejected with the others.
  started.wait();
  // Stop blocks until the running call ends, and that call waits for a release given by this
  // thread. Calling Stop here directly would therefore hang.
  std::jthread stopper([&] { pool.Stop(); });
  // Stop rejects the queued calls before it waits for the running one.
  while (rejected.load() < 10) std::this_thread::yield();
  EXPECT_FALSE(first_finished.load());
  release.count_down();
  stopper.join();
  EXPECT_TRUE(first_finished.load());
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(rejected.load(), 10);
  pool.Submit([&] { ++ran; }, [&] { ++rejected; });  // after Stop: rejected at once
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(rejected.load(), 11);
}

TEST(WorkerPoolTest, ASingleThreadPoolKeepsTheOrder) {
  shell::WorkerPool pool(1);
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    pool.Submit([&, i] {
      // The test thread reads the vector while the worker is still appending, so both sides take
      // the lock.
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  // All fifty calls must have run before the pool is stopped, since Stop rejects whatever is still
  // queued. The lock is dropped at the end of each round, which lets the worker in.
  while (true) {
    std::lock_guard lock(mu);
    if (order.size() == 50) break;
  }
  // The worker marks its own end: a thread-local's destructor runs as the thread exits, so the
  // mark is set once Stop() returns only if Stop() joined the thread.
  static std::atomic<bool> worker_ended{false};
  // A local class cannot use the enclosing function's automatic variables, which is why the flag
  // it sets is static.
  struct EndMark {
    ~EndMark() { worker_ended = true; }
  };
  std::atomic<bool> marked{false};
  pool.Submit([&] {
    // Constructed when the worker reaches this line, so its destructor belongs to the worker
    // thread and not to the test thread. The wait on "marked" below makes sure this has happened
    // before Stop could reject the call.
    thread_local EndMark mark;
    (void)mark;
    marked = true;
  });
  while (!marked) std::this_thread::yield();
  pool.Stop();
  EXPECT_TRUE(worker_ended);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(PolicyTest, RefusedAddressesAreLoggedWithoutTheirContent) {
  struct Case {
    std::string url;
    std::string logged;
  };
  // The byte counts cover the whole address as given, including the two leading spaces of the
  // javascript case: 2 + 33 = 35. A media type that is not a plain one is replaced by an ellipsis,
  // since it could carry content itself.
  const std::vector<Case> cases = {
      {"data:text/html,<script>steal()</script>", "data:text/html (39 bytes)"},
      {"DATA:text/html;base64,PHNjcmlwdD4=", "data:text/html (34 bytes)"},
      {"data:<script>x</script>,y", "data:… (25 bytes)"},
      {"  javascript:alert(document.cookie)", "javascript: (35 bytes)"},
      {"http://127.0.0.1:9/elsewhere?token=abc", "http://127.0.0.1:9/elsewhere"},
  };
  for (const auto& c : cases) {
    // Only the beginning is compared, so the logged form may have more text after it.
    EXPECT_EQ(shell::LoggableURL(c.url).substr(0, c.logged.size()), c.logged) << c.url;
    for (const char* content : {"<script>", "steal", "cookie", "PHNj"}) {
      EXPECT_EQ(shell::LoggableURL(c.url).find(content), std::string::npos) << c.url;
    }
  }
}

TEST(PolicyTest, ThePagesFilesKeepConnectionsAndScriptsOnTheirOrigin) {
  // The second origin contains a semicolon, which would end the image directive and start a new
  // connect-src. It has to be dropped whole: the expected img-src list ends right after the first
  // origin.
  const std::string csp = shell::ContentSecurityPolicy({"http://127.0.0.1:8088", "https://x; connect-src *"});
  for (const char* directive : {"default-src 'self'", "script-src 'self';", "connect-src 'self';", "frame-src 'none'",
                                "object-src 'none'", "base-uri 'none'", "form-action 'none'"}) {
    EXPECT_NE(csp.find(directive), std::string::npos) << directive << " in " << csp;
  }
  EXPECT_NE(csp.find("img-src 'self' data: blob: https: http://127.0.0.1:8088;"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("connect-src *"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
}

TEST(PolicyTest, ReloadsAfterACrashAreLimitedWithinTheWindow) {
  using namespace std::chrono_literals;
  shell::ReloadBudget budget(3, 60s);
  // Times are passed in, so the test never sleeps and does not depend on the real clock.
  const auto t0 = shell::ReloadBudget::Clock::time_point{} + 1h;
  EXPECT_TRUE(budget.Allow(t0));
  EXPECT_TRUE(budget.Allow(t0 + 1s));
  EXPECT_TRUE(budget.Allow(t0 + 2s));
  // Refused attempts do not use up the budget. If this one and the next were counted, the attempt
  // at 60 seconds would be refused too. An entry exactly 60 seconds old no longer counts, and the
  // one allowed then fills the window again, together with those at 1 and 2 seconds.
  EXPECT_FALSE(budget.Allow(t0 + 3s));
  EXPECT_FALSE(budget.Allow(t0 + 59s));
  EXPECT_TRUE(budget.Allow(t0 + 60s));  // the first one has left the window
  EXPECT_FALSE(budget.Allow(t0 + 60s));
}

TEST(UIThreadTest, WorkPostedWhileNoShellRunsIsDropped) {
  EXPECT_FALSE(shell::IsUIThread());
  // With a result type the dropped work shows as an empty optional; without one, the call itself
  // reports false. Both return here although no UI thread exists to run the work.
  EXPECT_FALSE(shell::RunOnUISync([] { return 1; }).has_value());
  EXPECT_FALSE(shell::RunOnUISync([] {}));
}

}  // namespace
