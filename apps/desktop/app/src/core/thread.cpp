/*
 * Starts detached threads, so callers can't join them; the body travels in a heap block that the
 * starter frees on failure and the new thread frees when its body returns.
 */
#include "tb/app/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <string>

namespace tb::app {

namespace {

struct Start {
  std::function<void()> body;
  // Only the pointer is copied, so the text must outlive the start, as a string literal does.
  const char* os_name;
};

void* thread_main(void* p) {
  std::unique_ptr<Start> s(static_cast<Start*>(p));
  if (s->os_name) pthread_setname_np(pthread_self(), s->os_name);
  s->body();
  return nullptr;
}

}  // namespace

Status start_thread(const ThreadSpec& spec, std::function<void()> body) {
  auto start = std::make_unique<Start>(Start{std::move(body), spec.os_name});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A refused size skips creation and is reported below.
  int rc = spec.stack_bytes ? pthread_attr_setstacksize(&attr, spec.stack_bytes) : 0;
  pthread_t th;
  if (rc == 0) rc = pthread_create(&th, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return Error(std::strerror(rc)).context("failed to spawn thread `" + std::string(spec.what) + "`");
  }
  start.release();  // the thread owns it now
  return {};
}

}  // namespace tb::app
