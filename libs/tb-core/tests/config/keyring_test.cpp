// Secrets in a real Secret Service (gnome-keyring on the private bus of scripts/test-env): stored, read
// back, replaced, removed, moved out of old files, and never written to config.toml, a log line or an error.
#include <sys/wait.h>
#include <cstdio>
#include <mutex>
#include <random>

#include "support.hpp"
#include "tb/base/log.hpp"

namespace tb::config {
namespace {

using testing::ConfigDir;
using testing::read_all;
using testing::write_all;

// Captures each log line from SetUp on, so that expect_hidden can search everything a test has
// logged so far.
class Keyring : public ConfigDir {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("TB_KEYRING"), nullptr)
        << "needs the unlocked keyring that scripts/test-env starts";
    ConfigDir::SetUp();
    store = std::make_unique<SecretStore>(test_store());
    // The writer holds this, so TearDown must take it off before the fixture goes. The lock is
    // there because lines may come from other threads.
    log::set_writer_for_tests([this](std::string_view line) {
      std::lock_guard lk(log_mu);
      log_lines.emplace_back(line);
    });
  }
  void TearDown() override {
    log::set_writer_for_tests(nullptr);
    // The entries live in the keyring, outside the test's folder, and would otherwise leak into
    // the next test. An entry may be gone already, so the result is ignored.
    auto s = store->open();
    for (const char* k :
         {"soulseek.password", "lastfm.api_secret", "lastfm.session_key", "external_slskd.api_key"}) {
      (void)s.remove(k);
    }
    ConfigDir::TearDown();
  }

  // What the keyring holds, asked through the desktop's own tool: the entry is found by product and key.
  std::optional<std::string> stored(const std::string& key) {
    // Product and key go into single quotes for the shell, so neither may contain one.
    std::string cmd = "secret-tool lookup product '" + store->product() + "' key '" + key + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    // The exit code tells a missing entry from an empty one: failure gives nullopt, success
    // without output gives "".
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return std::nullopt;
    return out;
  }

  // The random number keeps a value left by an earlier run from satisfying a check, and the tag
  // shows in a failure which secret it was.
  static std::string secret(const char* tag) {
    static std::mt19937_64 rng(std::random_device{}());
    return std::string("s3cr3t-") + tag + "-" + std::to_string(rng());
  }

  // Neither the file, nor a log line, nor the given error texts hold the secret.
  void expect_hidden(const std::string& value, const std::vector<std::string>& errors = {}) {
    // Some tests never write the file; then only the log lines and errors are searched.
    if (std::filesystem::exists(file)) {
      EXPECT_EQ(read_all(file).find(value), std::string::npos) << "in config.toml";
    }
    std::lock_guard lk(log_mu);
    for (const auto& l : log_lines) EXPECT_EQ(l.find(value), std::string::npos) << "in log line: " << l;
    for (const auto& e : errors) EXPECT_EQ(e.find(value), std::string::npos) << "in error: " << e;
  }

  std::unique_ptr<SecretStore> store;
  std::mutex log_mu;
  std::vector<std::string> log_lines;
};

// Takes one entry through its whole life. After each save the keyring is asked directly and the
// config is loaded again, so a fault in saving cannot hide behind a matching one in loading.
TEST_F(Keyring, PasswordIsStoredReadBackReplacedAndRemoved) {
  const std::string first = secret("first"), second = secret("second");
  AppConfig c = default_config();
  c.soulseek.username = "me";
  c.soulseek.password = first;
  auto st = save_config(c, file, *store);
  ASSERT_TRUE(st.ok()) << st.error().full();
  EXPECT_EQ(stored("soulseek.password"), first);
  // Not even the key's name may be left in the file.
  EXPECT_EQ(read_all(file).find("password"), std::string::npos);
  auto back = load_config(file, *store);
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(back->soulseek.password, first);
  // Comparing the whole config shows that moving the password out lost nothing else.
  EXPECT_EQ(*back, c);

  back->soulseek.password = second;
  ASSERT_TRUE(save_config(*back, file, *store).ok());
  EXPECT_EQ(stored("soulseek.password"), second);
  EXPECT_EQ(load_config(file, *store)->soulseek.password, second);

  // A password without a value must delete the entry, not leave the second one behind or store an
  // empty text.
  back->soulseek.password.reset();
  ASSERT_TRUE(save_config(*back, file, *store).ok());
  EXPECT_EQ(stored("soulseek.password"), std::nullopt);
  EXPECT_EQ(load_config(file, *store)->soulseek.password, std::nullopt);

  // An empty password is a value, kept as one.
  back->soulseek.password = "";
  ASSERT_TRUE(save_config(*back, file, *store).ok());
  EXPECT_EQ(stored("soulseek.password"), "");
  EXPECT_EQ(load_config(file, *store)->soulseek.password, "");

  // Checked at the end, so the search covers the log lines of all the saves and loads above.
  expect_hidden(first);
  expect_hidden(second);
}

// Loading takes the secrets from the file as they stand; it is the next save that moves them to
// the store and rewrites the file without them.
TEST_F(Keyring, ClearTextSecretsOfAnOldFileMoveToTheStore) {
  const std::string pw = secret("pw"), api_secret = secret("api"), session = secret("sk"),
                    ext = secret("ext");
  std::filesystem::create_directories(data);
  write_all(file, "[external_slskd]\nurl = \"http://127.0.0.1:5030\"\napi_key = \"" + ext +
                      "\"\n[soulseek]\nusername = \"me\"\npassword = \"" + pw +
                      "\"\n[lastfm]\napi_key = \"lfm-key\"\napi_secret = \"" + api_secret +
                      "\"\nusername = \"lfm\"\nsession_key = \"" + session + "\"\n");
  auto old = load_config(file, *store);
  ASSERT_TRUE(old.ok()) << old.error().full();
  EXPECT_EQ(old->soulseek.password, pw);
  EXPECT_EQ(old->lastfm, (LastfmConfig{"lfm-key", api_secret, "lfm", session}));
  EXPECT_EQ(old->external_slskd, (ExternalSlskd{"http://127.0.0.1:5030", ext}));

  ASSERT_TRUE(save_config(*old, file, *store).ok());
  const std::string text = read_all(file);
  // The match runs on to the next section's header, which proves that no api_key line is left in
  // between.
  EXPECT_NE(text.find("[external_slskd]\nurl = \"http://127.0.0.1:5030\"\n\n[playback]"), std::string::npos);
  // The api_key and username are no secrets here and stay; api_secret stood between them and
  // session_key after them, and both must be gone.
  EXPECT_NE(text.find("[lastfm]\napi_key = \"lfm-key\"\nusername = \"lfm\"\n\n[organize]"),
            std::string::npos);
  EXPECT_EQ(stored("soulseek.password"), pw);
  EXPECT_EQ(stored("lastfm.api_secret"), api_secret);
  EXPECT_EQ(stored("lastfm.session_key"), session);
  EXPECT_EQ(stored("external_slskd.api_key"), ext);

  auto again = load_config(file, *store);
  ASSERT_TRUE(again.ok()) << again.error().full();
  // The values now come from two places, the file and the store, and must add up to the same
  // config as before.
  EXPECT_EQ(*again, *old);
  for (const auto& s : {pw, api_secret, session, ext}) expect_hidden(s);

  // Logging out: the session key's entry goes, the user name stays in the file.
  again->lastfm.session_key.reset();
  ASSERT_TRUE(save_config(*again, file, *store).ok());
  EXPECT_EQ(stored("lastfm.session_key"), std::nullopt);
  EXPECT_EQ(load_config(file, *store)->lastfm.username, "lfm");
}

// The section needs a key from somewhere: with none in the file or the store the load fails, and
// once the store has one the same file loads.
TEST_F(Keyring, ExternalDaemonKeyComesFromTheStore) {
  std::filesystem::create_directories(data);
  write_all(file, "[external_slskd]\nurl = \"http://10.0.0.2:5030\"\n");
  auto r = load_config(file, *store);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "parsing config file");
  EXPECT_NE(r.error().full().find("missing field `api_key`"), std::string::npos);

  const std::string key = secret("ext");
  {
    // The inner scope lets go of this opened store before load_config reads the entry through its
    // own.
    auto s = store->open();
    ASSERT_TRUE(s.available()) << s.unavailable_reason();
    ASSERT_TRUE(s.store("external_slskd.api_key", key).ok());
  }
  r = load_config(file, *store);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->external_slskd, (ExternalSlskd{"http://10.0.0.2:5030", key}));
  ASSERT_TRUE(save_config(*r, file, *store).ok());
  // A key that came from the store must not be written to the file by the next save.
  EXPECT_NE(read_all(file).find("[external_slskd]\nurl = \"http://10.0.0.2:5030\"\n\n"), std::string::npos);
  expect_hidden(key);

  // Without external_slskd the entry is removed, and a stored key alone brings no section back.
  r->external_slskd.reset();
  ASSERT_TRUE(save_config(*r, file, *store).ok());
  EXPECT_EQ(stored("external_slskd.api_key"), std::nullopt);
  EXPECT_EQ(load_config(file, *store)->external_slskd, std::nullopt);
}

// All four entries are filled first, so each loaded value shows its source: the password exists in
// both places and the file wins, while the Last.fm secrets exist only in the store.
TEST_F(Keyring, FileValueGoesBeforeTheStoreAndTheFirstSaveClearsLeftovers) {
  {
    auto s = store->open();
    ASSERT_TRUE(s.available()) << s.unavailable_reason();
    for (const char* k :
         {"soulseek.password", "lastfm.api_secret", "lastfm.session_key", "external_slskd.api_key"}) {
      ASSERT_TRUE(s.store(k, std::string("left-over ") + k).ok());
    }
  }
  std::filesystem::create_directories(data);
  write_all(file, "[soulseek]\npassword = \"from the file\"\n");
  auto r = load_config(file, *store);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->soulseek.password, "from the file");
  EXPECT_EQ(r->lastfm.api_secret, "left-over lastfm.api_secret");
  EXPECT_EQ(r->lastfm.session_key, "left-over lastfm.session_key");
  EXPECT_EQ(r->external_slskd, std::nullopt);  // a stored key is taken only for a section in the file

  // With the file gone this is a first save, and the default config has no secrets. The save must
  // then clear all four entries, or the next load would bring old values back.
  std::filesystem::remove(file);
  ASSERT_TRUE(save_config(default_config(), file, *store).ok());
  for (const char* k :
       {"soulseek.password", "lastfm.api_secret", "lastfm.session_key", "external_slskd.api_key"}) {
    EXPECT_EQ(stored(k), std::nullopt) << k;
  }
}

TEST_F(Keyring, SecretsStayOutOfErrorTexts) {
  // The process id makes the value differ between runs and is also used alone as a secret below.
  const std::string v = "hunter2-" + std::to_string(getpid());
  // Each text fails in its own way: a number or a list where a string belongs, an unclosed string,
  // junk after a value, a bad escape, or an array in place of a section. Parsers like to quote the
  // offending text in such errors, which would show the secret.
  const std::string cases[] = {
      "[soulseek]\npassword = " + std::to_string(getpid()) + "\n",
      "[soulseek]\npassword = \"" + v + "\nusername = \"x\"\n",
      "[soulseek]\npassword = '" + v + "' junk\n",
      "[lastfm]\nsession_key = \"" + v + "\\q\"\n",
      "[lastfm]\napi_secret = [\"" + v + "\"]\n",
      "[external_slskd]\nurl = \"u\"\napi_key = {k = \"" + v + "\"}\n",
      "soulseek = [\"me\", 7]\n",
      "lastfm = [\"k\", \"" + v + "\", 3]\n",
  };
  std::vector<std::string> errors;
  for (const auto& text : cases) {
    write_all(root / "bad.toml", text);
    auto r = load_config(root / "bad.toml", *store);
    ASSERT_FALSE(r.ok()) << text;
    // The outer message stays general; the details are in full(), so that is the text to search.
    EXPECT_EQ(r.error().message(), "parsing config file");
    errors.push_back(r.error().full());
  }
  // A save that fails after the secret is known: the folder cannot be made.
  AppConfig c = default_config();
  c.soulseek.password = v;
  // A plain file stands where the folder would have to be, so making it fails whatever rights the
  // user has.
  write_all(root / "blocker", "");
  auto st = save_config(c, root / "blocker" / "config.toml", *store);
  ASSERT_FALSE(st.ok());
  errors.push_back(st.error().full());
  expect_hidden(v, errors);
  // The first case has the bare number as its password. As the other value ends in the same
  // number, this also finds an error that quotes only its tail.
  expect_hidden(std::to_string(getpid()), errors);
}

// Entries are looked up by product and key, so with another product name the ones already stored
// would no longer be found.
TEST(KeyringNames, TheProgramsEntriesAreNamedByTheProduct) {
  EXPECT_EQ(SecretStore::standard().product(), "Tambrel");
}

}  // namespace
}  // namespace tb::config
