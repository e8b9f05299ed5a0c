// Name resolution for the connectivity check, bounded in time whatever the system resolver does.
//
// glibc's getaddrinfo_a runs the lookup on a thread of its own and writes the answer into the
// request until the lookup ends, which against a name server that never answers is long after the
// check has given up (about ten seconds per try). So the request and everything it points to live
// in heap state shared with the completion: glibc calls Completed on a thread of its own when the
// lookup ends, and that call drops the completion's share. A caller that stops waiting only drops
// its own share; the state goes with the last one.
#include <netdb.h>
#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "connectivity/connectivity.h"
#include "launcherlog/launcherlog.h"

namespace connectivity {
namespace {

struct Lookup {
  std::string host;
  addrinfo hints{};
  gaicb request{};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int error = 0;
  bool any_address = false;
};

// Run by glibc once the lookup has ended; owns the completion's share of the state.
void Completed(sigval value) {
  std::unique_ptr<std::shared_ptr<Lookup>> share(static_cast<std::shared_ptr<Lookup>*>(value.sival_ptr));
  launcherlog::Recover("connectivity-resolve", [&] {
    Lookup& lookup = **share;
    const int error = ::gai_error(&lookup.request);
    addrinfo* result = std::exchange(lookup.request.ar_result, nullptr);
    {
      std::lock_guard lock(lookup.mu);
      lookup.error = error;
      lookup.any_address = result != nullptr;
      lookup.done = true;
    }
    if (result != nullptr) ::freeaddrinfo(result);
    lookup.cv.notify_all();
  });
}

}  // namespace

core::Status Resolve(const std::string& host, Clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_request = &lookup->hints;

  auto* completion = new std::shared_ptr<Lookup>(lookup);
  sigevent notify{};
  notify.sigev_notify = SIGEV_THREAD;
  notify.sigev_notify_function = Completed;
  notify.sigev_value.sival_ptr = completion;
  gaicb* list[] = {&lookup->request};
  if (const int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &notify); rc != 0) {
    // Not queued (EAI_SYSTEM): glibc still runs Completed, which frees the completion's share.
    // Queued without a notification (EAI_AGAIN, out of memory): the state must stay for the
    // resolver thread, so the completion's share is left to it.
    return core::Fail(core::ErrorKind::kTemporaryNetwork, "lookup " + host + ": " + ::gai_strerror(rc));
  }

  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    lock.unlock();
    // A request still waiting for a resolver thread can be taken back; then nothing completes it
    // and its share is ours to drop. A running one keeps its share until it ends.
    if (::gai_cancel(&lookup->request) == EAI_CANCELED) delete completion;
    return core::Fail(core::ErrorKind::kTimeout, "lookup " + host + ": i/o timeout");
  }
  if (lookup->error == EAI_NONAME || (lookup->error == 0 && !lookup->any_address)) {
    return core::Fail(core::ErrorKind::kNotFound, "lookup " + host + ": no such host");
  }
  if (lookup->error != 0) {
    return core::Fail(core::ErrorKind::kTemporaryNetwork, "lookup " + host + ": " + ::gai_strerror(lookup->error));
  }
  return core::Ok();
}

}  // namespace connectivity
