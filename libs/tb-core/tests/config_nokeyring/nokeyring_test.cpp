// A machine without a reachable Secret Service: saves without a secret still work, saves that must store
// one fail before anything is written, and no call waits on a service that never answers.
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>

#include "../config/support.hpp"

namespace tb::config {
namespace {

using testing::ConfigDir;
using testing::read_all;
using testing::write_all;

class NoKeyring : public ConfigDir {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    // Set before the first bus use in this process; a bus that cannot be reached is never cached.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-such-bus").string()).c_str(), 1);
  }
};

TEST_F(NoKeyring, SaveWithoutSecretsWritesTheFile) {
  AppConfig c = default_config();
  c.soulseek.username = "me";
  c.lastfm.api_key = "k";
  c.lastfm.username = "u";
  auto st = save_config(c, file, test_store());
  ASSERT_TRUE(st.ok()) << st.error().full();
  EXPECT_EQ(read_all(file), *serialize_config(c));
  auto back = load_config(file, test_store());
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(*back, c);
}

TEST_F(NoKeyring, SaveThatMustStoreASecretFailsAndWritesNothing) {
  struct Case {
    const char* key;
    std::function<void(AppConfig&)> set;
  } cases[] = {
      {"soulseek.password", [](AppConfig& c) { c.soulseek.password = "pw-value"; }},
      {"lastfm.api_secret", [](AppConfig& c) { c.lastfm.api_secret = "pw-value"; }},
      {"lastfm.session_key", [](AppConfig& c) { c.lastfm.session_key = "pw-value"; }},
      {"external_slskd.api_key",
       [](AppConfig& c) {
         c.external_slskd = ExternalSlskd{"http://x", "pw-value"};
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    AppConfig c = default_config();
    k.set(c);
    std::filesystem::remove(file);
    auto st = save_config(c, file, test_store());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), std::string("storing ") + k.key + " in the credential store");
    EXPECT_NE(st.error().full().find("no Secret Service is reachable"), std::string::npos)
        << st.error().full();
    EXPECT_EQ(st.error().full().find("pw-value"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

// Without a keyring an old file with a clear-text secret is still read, but cannot be saved (the secret
// would have nowhere to go but the file); the old file stays as it was, so nothing is lost.
TEST_F(NoKeyring, OldClearTextFileLoadsButIsNotRewritten) {
  std::filesystem::create_directories(data);
  const std::string old = "[soulseek]\nusername = \"me\"\npassword = \"clear\"\n";
  write_all(file, old);
  auto r = load_config(file, test_store());
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->soulseek.password, "clear");
  r->soulseek.upload_slots = 4;
  auto st = save_config(*r, file, test_store());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "storing soulseek.password in the credential store");
  EXPECT_NE(st.error().full().find("start a keyring"), std::string::npos);
  EXPECT_EQ(read_all(file), old);
}

TEST_F(NoKeyring, MissingStoreCountsAsNoEntries) {
  std::filesystem::create_directories(data);
  write_all(file, "[external_slskd]\nurl = \"http://x\"\n");
  auto r = load_config(file, test_store());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "parsing config file");
  EXPECT_NE(r.error().full().find("missing field `api_key`"), std::string::npos);

  write_all(file, "[external_slskd]\nurl = \"http://x\"\napi_key = \"in-file\"\n");
  r = load_config(file, test_store());
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->external_slskd, (ExternalSlskd{"http://x", "in-file"}));
  EXPECT_EQ(r->soulseek.password, std::nullopt);
}

// A bus socket that accepts connections and never says a word: every call gives up at its time limit.
TEST_F(NoKeyring, ASilentBusIsGivenUpOn) {
  const auto sock_path = root / "silent-bus";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sock_path.string()).c_str(), 1);

  SecretStore store("Tambrel-silent", 300);
  AppConfig c = default_config();
  auto st = save_config(c, file, store);
  ASSERT_TRUE(st.ok()) << st.error().full();

  c.soulseek.password = "pw-value";
  st = save_config(c, file, store);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().full().find("did not answer within 300 ms"), std::string::npos) << st.error().full();
  EXPECT_EQ(read_all(file), *serialize_config(default_config()));

  write_all(file, "[external_slskd]\nurl = \"http://x\"\n");
  auto r = load_config(file, store);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().full().find("missing field `api_key`"), std::string::npos);
  close(fd);
}

}  // namespace
}  // namespace tb::config
