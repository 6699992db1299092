// libsecret stays inside this file.
#include "tb/core/config/secret_store.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <libsecret/secret.h>

namespace tb::config {

namespace {

// Entries are matched by product and key, and with SECRET_SCHEMA_NONE by the schema's name too, so
// changing that name would hide what is already stored. The entry with a null name ends the list.
const SecretSchema* schema() {
  static const SecretSchema s = {"org.tambrel.Setting",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"product", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Cancels a GCancellable when a call outlives its time limit; the sync libsecret calls then return.
class Deadline {
 public:
  // The predicate makes the wait see a done_ that was set before it began, and keeps a spurious
  // wake-up from passing for the end of the call.
  Deadline(GCancellable* c, int ms)
      : thread_([this, c, ms] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return done_; })) {
            expired_ = true;
            g_cancellable_cancel(c);
          }
        }) {}
  ~Deadline() { finish(); }
  // Stops the clock; true when the limit had passed.
  bool finish() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // After the join no other thread touches expired_, so it is read without the lock. A second
    // call, as the destructor makes after an explicit finish, finds nothing to join and returns
    // the same answer.
    if (thread_.joinable()) thread_.join();
    return expired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  // Must stay the last member: the thread starts during construction and at once uses the mutex,
  // the condition variable and the flags declared above it.
  std::thread thread_;
};

struct GErrorText {
  GError* err = nullptr;
  ~GErrorText() {
    if (err) g_error_free(err);
  }
  std::string text() const { return err && err->message ? err->message : "unknown error"; }
};

// The table owns copies of its keys and values and frees them itself, so callers only unref the
// table. The key is copied by length because a string_view need not end in a NUL.
GHashTable* attributes(const std::string& product, std::string_view key) {
  GHashTable* a = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(a, g_strdup("product"), g_strdup(product.c_str()));
  g_hash_table_insert(a, g_strdup("key"), g_strndup(key.data(), key.size()));
  return a;
}

}  // namespace

struct SecretStore::Session::Impl {
  std::string product;
  int timeout_ms = 5000;
  SecretService* service = nullptr;
  std::string reason;

  ~Impl() {
    if (service) g_object_unref(service);
  }

  std::string timeout_text() const {
    return "the Secret Service did not answer within " + std::to_string(timeout_ms) + " ms";
  }

  // Runs one bounded call; a time-out leaves the session unavailable for the rest of the batch.
  template <typename F>
  Status run(F&& call) {
    if (!service) return make_error("no Secret Service is reachable: " + reason);
    GCancellable* c = g_cancellable_new();
    GErrorText e;
    {
      Deadline d(c, timeout_ms);
      call(c, &e.err);
      // finish joins the timer thread, so c can be released after it; released earlier, it could
      // be cancelled when already freed. A call that completes after the limit still counts as
      // timed out.
      if (d.finish()) {
        g_object_unref(c);
        g_object_unref(service);
        // Makes every later run fail at once: at 5000 ms, ten keys on a silent service cost one
        // wait of five seconds, not ten.
        service = nullptr;
        reason = timeout_text();
        return make_error(reason);
      }
    }
    g_object_unref(c);
    // Success is judged by the GError alone; what the call returned is left to the lambda.
    if (e.err) return make_error(e.text());
    return {};
  }
};

SecretStore SecretStore::standard() {
  return SecretStore("Tambrel");
}

SecretStore::SecretStore(std::string product, int timeout_ms)
    : product_(std::move(product)), timeout_ms_(timeout_ms) {}

SecretStore::Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as the unique_ptr needs the full type to delete it.
SecretStore::Session::~Session() = default;
SecretStore::Session::Session(Session&&) noexcept = default;

bool SecretStore::Session::available() const noexcept {
  return impl_->service != nullptr;
}
const std::string& SecretStore::Session::unavailable_reason() const noexcept {
  return impl_->reason;
}

// Returns a session even when no service is reached; callers ask available() and find the cause in
// unavailable_reason(). One time limit covers both the bus and the service call.
SecretStore::Session SecretStore::open() const {
  auto impl = std::make_unique<Session::Impl>();
  impl->product = product_;
  impl->timeout_ms = timeout_ms_;

  GCancellable* c = g_cancellable_new();
  GErrorText e;
  bool expired = false;
  {
    Deadline d(c, timeout_ms_);
    // Ask for the bus first: a missing bus fails here at once instead of deep inside libsecret.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, c, &e.err);
    if (bus) {
      g_object_unref(bus);
      impl->service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, c, &e.err);
    }
    expired = d.finish();
  }
  g_object_unref(c);
  if (expired) {
    // The service may have arrived just as the limit passed; it is given up so that an expired
    // open gives the same result either way.
    if (impl->service) g_object_unref(impl->service);
    impl->service = nullptr;
    impl->reason = impl->timeout_text();
  } else if (!impl->service) {
    impl->reason = e.text();
  }
  return Session(std::move(impl));
}

Result<std::optional<std::string>> SecretStore::Session::lookup(std::string_view key) {
  SecretValue* value = nullptr;
  GHashTable* attrs = attributes(impl_->product, key);
  // The lambda reads service only when run calls it, which is after run has checked that it is not
  // null.
  Status st = impl_->run([&](GCancellable* c, GError** err) {
    value = secret_service_lookup_sync(impl_->service, schema(), attrs, c, err);
  });
  g_hash_table_unref(attrs);
  if (!st.ok()) {
    // A value can be there despite the error, when the answer came but the limit had passed.
    if (value) secret_value_unref(value);
    return std::move(st).error();
  }
  // No value and no error means there is no such entry. This is a success with an empty optional,
  // and remove relies on the difference.
  if (!value) return std::optional<std::string>{};
  gsize len = 0;
  const gchar* bytes = secret_value_get(value, &len);
  // The bytes belong to value, so they are copied before it is released.
  std::string out(bytes, len);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(out));
}

Status SecretStore::Session::store(std::string_view key, std::string_view secret) {
  GHashTable* attrs = attributes(impl_->product, key);
  // The name shown for the entry in a keyring program, for example "Tambrel
  // external_slskd.api_key". Entries are found by their attributes, not by this text.
  std::string label = impl_->product + " " + std::string(key);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  Status st = impl_->run([&](GCancellable* c, GError** err) {
    secret_service_store_sync(impl_->service, schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(),
                              value, c, err);
  });
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  return st;
}

Status SecretStore::Session::remove(std::string_view key) {
  GHashTable* attrs = attributes(impl_->product, key);
  Status st = impl_->run([&](GCancellable* c, GError** err) {
    // FALSE without an error means there was nothing to remove.
    secret_service_clear_sync(impl_->service, schema(), attrs, c, err);
  });
  g_hash_table_unref(attrs);
  if (st.ok()) return st;
  // The clear finds the items, then deletes each: another program of ours removing the same entry in
  // between makes the delete fail, though what was asked holds. Only an entry still there is a failure.
  auto left = lookup(key);
  // After a time-out run has dropped the service, so this lookup fails at once and the error of
  // the clear is the one returned.
  if (left.ok() && !*left) return {};
  return st;
}

}  // namespace tb::config
