/*
 * Tests the client side of the account service against fakes: the sealed login body, the bounded
 * raw-DEFLATE inflater, expiry text, the protected files written at login, the server list and its
 * cache, server URLs and latency probing. The Account fixture gives each test its own data
 * directory and key file, and installs session hooks that record every published id and token and
 * note whether user.token and user.bin were already written at that moment. deps() sends every API
 * request to a FakeTransport and pins the clock to 1700000000, so stored times and expiry text are
 * fixed. ServerList logs in during SetUp so user.token exists before each of its tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "account_fakes.h"
#include "common/test_dir.h"
#include "core/error.h"
#include "core/tcp_conn.h"
#include "platform/protect.h"
#include "rules/china.h"
#include "service/account.h"
#include "service/account_codec.h"
#include "service/server_list.h"
#include "util/crypto.h"
#include "util/json_file.h"
#include "util/process_info.h"

namespace {

using namespace accounttest;
using namespace std::chrono_literals;

// Hex of the raw bytes, so binary output can be compared with a known vector.
std::string hex(std::string_view s) { return util::HexEncode(util::AsBytes(s)); }

// Runs a shell command and returns what it wrote to stdout; stderr is not captured.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Permission bits only; `st` is zeroed first, so a file that cannot be stat'ed reads as mode 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

std::string fileText(const std::string& path) {
  std::string s;
  util::ReadFile(path, s);
  return s;
}

// CFB keeps the length: the 58-byte JSON gives 58 bytes of ciphertext after the 16-byte digest and
// the 16-byte IV, 90 bytes or 180 hex digits in all; the second 16 bytes of the expected value are
// the IV built below.
TEST(LoginBody, MatchesAnIndependentlyComputedVector) {
  // Computed with Python's hashlib (digest and key derivation) and
  // `openssl enc -aes-256-cfb -K KEY -iv 000102..0f -nosalt`.
  const std::string json = R"({"_":"1700000000","p":"secret","r":"1","t":"","u":"alice"})";
  std::array<std::uint8_t, 16> iv{};
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex(service::SealWithDigest(json, iv)),
            "54e0c352278aaeaa18cbf2940a5aa208000102030405060708090a0b0c0d0e0f"
            "c5103f73323e27668c46ec02f3c5006cc9dc77c4ec7773297cf27b4c552b3ecc"
            "6d7efd3718f69c791b68f157d1130c1ee4e1e14e0cf2fa4d645a");
}

TEST(Inflate, RawDeflateOnlyAndBounded) {
  std::string text(100000, 'x');
  // Only raw DEFLATE is accepted: the zlib-wrapped form, half a stream and empty input all fail,
  // while a deflated empty text succeeds; value_or("-") tells that success apart from a failure.
  EXPECT_EQ(service::gzdeflate(deflateText(text)).value_or(""), text);
  EXPECT_EQ(service::gzdeflate(deflateText("")).value_or("-"), "");
  EXPECT_FALSE(service::gzdeflate(deflateText(text, true)));  // zlib wrapper
  auto whole = deflateText(text);
  EXPECT_FALSE(
      service::gzdeflate(std::string_view(whole).substr(0, whole.size() / 2)));  // truncated
  EXPECT_FALSE(service::gzdeflate(std::string_view()));
  // A small reply that inflates past the limit is refused, not held.
  EXPECT_FALSE(service::gzdeflate(deflateText(text), text.size() - 1));
  EXPECT_TRUE(service::gzdeflate(deflateText(text), text.size()));

  // The domestic lists (zlib) have their bound too.
  std::string out, stage, error;
  // ZlibInflate takes the zlib-wrapped form and reports in `stage` where it stopped; exceeding the
  // limit stops it at "read".
  EXPECT_TRUE(rules::ZlibInflate(deflateText(text, true), out, stage, error, text.size()));
  EXPECT_EQ(out, text);
  EXPECT_FALSE(rules::ZlibInflate(deflateText(text, true), out, stage, error, text.size() - 1));
  EXPECT_EQ(stage, "read");
  // 17 << 20 is 17825792 zero bytes, which deflate to very little; without an explicit limit both
  // inflaters refuse it.
  std::string bomb(std::size_t(17) << 20, '\0');
  EXPECT_FALSE(rules::ZlibInflate(deflateText(bomb, true), out, stage, error));
  EXPECT_FALSE(service::gzdeflate(deflateText(bomb)));
}

// The value must be nothing but decimal digits, and the date must have a four-digit year:
// 253402271999 is accepted, one second more yields "0".
TEST(Expiry, WholeNumbersOfAFourDigitYearOnly) {
  const std::int64_t now = 1700000000;  // 2023-11-15 06:13:20 in UTC+8
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"1700000000", "2023-11-15 06:13:20(0天后)"},
      {std::to_string(now + 10 * 86400 - 3600), "2023-11-25 05:13:20(9天后)"},
      {std::to_string(now - 2 * 86400 - 5), "2023-11-13 06:13:15(-2天后)"},
      {"0", "1970-01-01 08:00:00(-19675天后)"},
      {"253402271999", "9999-12-31 23:59:59(2913220天后)"},
      {"253402272000", "0"},
      {"123x", "0"},
      {"x123", "0"},
      {" 123", "0"},
      {"", "0"},
      {"-5", "0"},
      {"99999999999999999999999", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::ExpiryText(c.value, now), c.want) << c.value;
}

// A data directory and a per-user key of its own.
class Account : public ::testing::Test {
 protected:
  // The key path is set before any login so that protected values in this test use a key file
  // inside its own directory.
  void SetUp() override {
    util::SetDataDir(dir_.path());
    platform::SetProtectionKeyPath(dir_.file("home/.config/voxtera/user.key"));
    calls_.clear();
    // The first hook runs when the client publishes a session, possibly on a runtime thread, hence
    // the lock; it checks that user.token is non-empty and user.bin already holds a protected
    // value at that moment.
    service::SetSessionHooks({[this](const std::string& id, const std::string& token) {
                                std::lock_guard lock(mu_);
                                calls_.push_back(id + "|" + token);
                                // The files are complete before the query is published.
                                filesAtPublish_ = fileText(dir_.file("user.token")).size() > 0 &&
                                                  fileText(dir_.file("user.bin")).find("vxp1:") !=
                                                      std::string::npos;
                              },
                              [] { return std::string(); }});
  }
  // The hook captures `this`, so it must be removed before the fixture is destroyed.
  void TearDown() override { service::SetSessionHooks({}); }

  // Deps whose API requests go to `t`.
  service::AccountDeps deps(FakeTransport& t) {
    service::AccountDeps d;
    // All three transports are the same fake, so every request is seen whichever one the client
    // picks.
    d.transports = {&t, &t, &t};
    // DNS is reported ready without doing anything; a test can replace this to take the failure
    // path.
    d.ensureDns = []() -> asio::awaitable<bool> { co_return true; };
    d.clock = [] { return std::chrono::system_clock::from_time_t(1700000000); };
    d.times.loginAttempt = 1s;
    d.times.listAttempt = 1s;
    return d;
  }
  // The success prefix followed directly by raw DEFLATE, the layout the client expects.
  static std::string okReply(const std::string& json) { return "登陆成功" + deflateText(json); }
  std::string login(FakeTransport& t, const std::string& form) {
    return run(service::Login(form, "20.0.88", deps(t)));
  }

  TestDir dir_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  bool filesAtPublish_ = false;
};

const std::string kReply =
    R"({"id":"1001","token":"tok-ABC123","vip_dead_time":"1700864000","ss":"[]","username":"Alice"})";

TEST_F(Account, LoginStoresProtectedFilesAndReturnsNoToken) {
  FakeTransport t([](const tlsconn::HttpRequest& req) {
    EXPECT_EQ(req.Method, "POST");
    // The version passed to login becomes the v parameter of the login URL.
    EXPECT_EQ(req.Url, service::ApiBaseUrl() + "nloginV2.php?v=20.0.88");
    return answer(200, okReply(kReply));
  });
  auto r = login(t, R"({"u":"alice","p":"pw-secret","r":"1"})");
  ASSERT_EQ(r.rfind("ok:", 0), 0u) << r;
  util::Json j;
  // The result is "ok:" followed by JSON; the login page gets no token.
  ASSERT_FALSE(util::ParseJson(r.substr(3), j));
  EXPECT_FALSE(j.contains("token"));
  // 1700864000 - 1700000000 = 864000 seconds, which is 10 days after the fixed clock.
  EXPECT_EQ(j["vip_dead_time"], "2023-11-25 06:13:20(10天后)");
  EXPECT_EQ(j["username"], "Alice");
  EXPECT_EQ(calls_, std::vector<std::string>{"1001|tok-ABC123"});
  EXPECT_TRUE(filesAtPublish_);

  // Both files are owner-only and hold neither the password nor the token in clear.
  for (const char* f : {"user.bin", "user.token"}) {
    EXPECT_EQ(modeOf(dir_.file(f)), 0600u) << f;
    auto text = fileText(dir_.file(f));
    EXPECT_EQ(text.find("pw-secret"), std::string::npos) << f;
    EXPECT_EQ(text.find("tok-ABC123"), std::string::npos) << f;
  }
  auto bin = service::ReadUserBin();
  EXPECT_EQ(bin["u"], "alice");
  EXPECT_EQ(bin["p"], "pw-secret");
  EXPECT_EQ(bin["t"], "tok-ABC123");
  // "_" holds the time of the fixed clock at login.
  EXPECT_EQ(bin["_"], "1700000000");
  // What the login page gets back: the remembered password but never the token.
  auto page = service::RememberedLogin();
  EXPECT_EQ(page.count("t"), 0u);
  EXPECT_EQ(page["p"], "pw-secret");
  std::string token;
  ASSERT_TRUE(service::ReadUserToken(token));
  // user.token starts with the 16 raw bytes of the MD5 of the reply JSON exactly as the service
  // sent it.
  EXPECT_EQ(token.substr(0, 16),
            std::string(reinterpret_cast<const char*>(util::MD5Sum(kReply).data()), 16));
  EXPECT_EQ(modeOf(dir_.file("home/.config/voxtera/user.key")), 0600u);

  // The next login sends the stored token back.
  FakeTransport again([](const tlsconn::HttpRequest&) { return answer(200, "密码错误"); });
  // A reply without the success prefix is returned as it is.
  EXPECT_EQ(login(again, R"({"u":"alice","p":"pw-secret","r":"1"})"), "密码错误");
  const auto body = again.Requests().at(0).Body;
  // The first 16 bytes of the body, the digest, act as the pass; the rest, IV then ciphertext,
  // goes to EncryptAny with 0, which undoes the sealing.
  auto plain = util::EncryptAny(util::AsBytes(std::string_view(body).substr(0, 16)),
                                util::AsBytes(std::string_view(body).substr(16)), 0);
  std::map<std::string, std::string> sent;
  ASSERT_TRUE(service::ParseTextObject(std::string(plain.begin(), plain.end()), sent));
  EXPECT_EQ(sent["t"], "tok-ABC123");
  EXPECT_EQ(sent["p"], "pw-secret");
}

TEST_F(Account, TheBodyDecryptsWithOpenssl) {
  // The check below needs both python3 and the openssl command, so the test skips without openssl.
  if (shell("command -v openssl").empty()) GTEST_SKIP() << "no openssl command";
  FakeTransport t([](const tlsconn::HttpRequest&) { return answer(200, "nope"); });
  login(t, R"({"u":"bob","p":"p&<>\"x","r":"0"})");
  std::ofstream(dir_.file("body"), std::ios::binary) << t.Requests().at(0).Body;
  // Digest check, key derivation (hashlib) and AES-256-CFB (openssl) outside our code.
  auto out = shell("/usr/bin/python3 - " + dir_.file("body") + R"( <<'PY'
import hashlib, subprocess, sys
b = open(sys.argv[1], 'rb').read()
d, iv, ct = b[:16], b[16:32], b[32:]
k1 = hashlib.md5(d).digest(); k2 = hashlib.md5(k1 + d).digest()
p = subprocess.run(['openssl', 'enc', '-d', '-aes-256-cfb', '-nosalt', '-K', (k1 + k2).hex(), '-iv', iv.hex()],
                   input=ct, capture_output=True).stdout
print('digest-ok' if hashlib.md5(p).digest() == d else 'digest-bad', p.decode())
PY)");
  // The script prints a space and a newline around the plain text; the quote inside the password
  // appears escaped in the JSON.
  EXPECT_EQ(out, std::string("digest-ok ") +
                     R"({"_":"1700000000","p":"p&<>\"x","r":"0","t":"","u":"bob"})" + "\n");
}

// Every reply here falls short of a complete login: a plain message is returned as it is, a body
// that does not inflate, a reply that is not an object of strings, and one missing an id or token
// each map to their own message.
TEST_F(Account, RepliesThatAreNotACompleteLoginStoreNothing) {
  struct Case {
    std::string reply;
    std::string want;
  } cases[] = {
      {"用户名或密码错误", "用户名或密码错误"},
      {"", ""},
      {"登陆成功" + deflateText(kReply, true), "解压失败"},
      {"登陆成功" + deflateText(kReply).substr(0, 20), "解压失败"},
      {"登陆成功", "解压失败"},
      {"登陆成功" + deflateText(R"({"id":"1","token":7})"), "数据格式错误"},
      {"登陆成功" + deflateText(R"(["id","token"])"), "数据格式错误"},
      {"登陆成功" + deflateText(R"({"id":"1"})"), "登录数据不完整"},
      {"登陆成功" + deflateText(R"({"id":"","token":"x"})"), "登录数据不完整"},
  };
  for (const auto& c : cases) {
    FakeTransport t([&](const tlsconn::HttpRequest&) { return answer(200, c.reply); });
    EXPECT_EQ(login(t, R"({"u":"a","p":"b","r":"1"})"), c.want);
    // Nothing is written for any of them, and the session hook is never called.
    EXPECT_TRUE(fileText(dir_.file("user.bin")).empty()) << c.want;
    EXPECT_TRUE(fileText(dir_.file("user.token")).empty()) << c.want;
  }
  EXPECT_TRUE(calls_.empty());

  FakeTransport never([](const tlsconn::HttpRequest&) { return answer(200, "x"); });
  auto d = deps(never);
  d.ensureDns = []() -> asio::awaitable<bool> { co_return false; };
  // When DNS is not ready the login stops with its own message before any request is made.
  EXPECT_EQ(run(service::Login(R"({"u":"a"})", "20.0.88", d)), "DNS加载失败,请检查网络是否正常");
  // A form that is not JSON, or whose user is not a string, gets an answer other than the
  // transport's; the empty request list below shows that none of these three calls reached the
  // transport.
  EXPECT_NE(login(never, "not json"), "x");
  EXPECT_NE(login(never, R"({"u":1})"), "x");
  EXPECT_TRUE(never.Requests().empty());
}

TEST_F(Account, ADeclinedPasswordIsNotKept) {
  FakeTransport t([](const tlsconn::HttpRequest&) { return answer(200, okReply(kReply)); });
  ASSERT_EQ(login(t, R"({"u":"carol","p":"pw-declined","r":"0"})").substr(0, 3), "ok:");
  // With r set to "0" the password is neither stored in user.bin nor offered back to the login
  // page.
  EXPECT_EQ(service::ReadUserBin().count("p"), 0u);
  auto page = service::RememberedLogin();
  EXPECT_EQ(page["u"], "carol");
  EXPECT_EQ(page["r"], "0");
  EXPECT_EQ(page.count("p"), 0u);
}

TEST_F(Account, AnotherUsersKeyReadsAsNotRemembered) {
  FakeTransport t([](const tlsconn::HttpRequest&) { return answer(200, okReply(kReply)); });
  ASSERT_EQ(login(t, R"({"u":"dave","p":"pw-dave","r":"1"})").substr(0, 3), "ok:");
  // Pointing at a different key file stands for another user: protected values no longer decrypt
  // and read as empty, while the plain user name still reads.
  platform::SetProtectionKeyPath(dir_.file("other/user.key"));
  auto bin = service::ReadUserBin();
  EXPECT_EQ(bin["u"], "dave");
  EXPECT_EQ(bin["p"], "");
  EXPECT_EQ(bin["t"], "");
  auto page = service::RememberedLogin();
  EXPECT_EQ(page["r"], "0");
  EXPECT_EQ(page.count("p"), 0u);
  std::string token;
  // The token file is sealed with the old key too, so it reads as missing.
  EXPECT_FALSE(service::ReadUserToken(token));

  // A login from here sends an empty token, not the ciphertext.
  FakeTransport again([](const tlsconn::HttpRequest&) { return answer(200, "no"); });
  login(again, R"({"u":"dave","p":"x","r":"1"})");
  const auto body = again.Requests().at(0).Body;
  auto plain = util::EncryptAny(util::AsBytes(std::string_view(body).substr(0, 16)),
                                util::AsBytes(std::string_view(body).substr(16)), 0);
  std::map<std::string, std::string> sent;
  ASSERT_TRUE(service::ParseTextObject(std::string(plain.begin(), plain.end()), sent));
  // The unreadable token is sent as empty rather than passed on in its sealed form.
  EXPECT_EQ(sent["t"], "");
}

TEST(Protection, MarkedValuesBindToTheirPlaceAndKeyFilesAreChecked) {
  TestDir dir;
  platform::SetProtectionKeyPath(dir.file("k/user.key"));
  auto sealed = platform::Protect(std::string_view("secret"), "p");
  // Protected values carry the "vxp1:" prefix; the second argument names the member they belong
  // to.
  ASSERT_EQ(sealed.rfind("vxp1:", 0), 0u);
  EXPECT_EQ(platform::Unprotect(sealed, "p").value_or(""), "secret");
  // A value is bound to its member: sealed for "p", it does not open as "t".
  EXPECT_FALSE(platform::Unprotect(sealed, "t"));  // moved to another member
  EXPECT_FALSE(platform::Unprotect("vxp1:!!!", "p"));
  EXPECT_FALSE(platform::Unprotect("vxp1:", "p"));
  // Text without the prefix is returned unchanged, while a prefixed value that cannot be opened
  // fails.
  EXPECT_EQ(platform::Unprotect("plain", "p").value_or(""), "plain");
  // A key file others can read is not used.
  ::chmod(dir.file("k/user.key").c_str(), 0644);
  platform::SetProtectionKeyPath(dir.file("k/user.key"));
  // Once the key file is readable by others, neither unsealing nor sealing works; Protect returns
  // empty text.
  EXPECT_FALSE(platform::Unprotect(sealed, "p"));
  EXPECT_EQ(platform::Protect(std::string_view("x"), "p"), "");
}

TEST_F(Account, ConcurrentLoginsRunOneAtATime) {
  FakeTransport t([](const tlsconn::HttpRequest&) { return answer(200, okReply(kReply)); });
  // Each request takes 30 ms, so two logins that overlapped would show two requests in flight at
  // once.
  t.delayMs = 30;
  auto d = deps(t);
  auto f1 =
      asio::co_spawn(core::Runtime::Get().NewStrand(),
                     service::Login(R"({"u":"a","p":"1","r":"1"})", "v", d), asio::use_future);
  auto f2 =
      asio::co_spawn(core::Runtime::Get().NewStrand(),
                     service::Login(R"({"u":"b","p":"2","r":"1"})", "v", d), asio::use_future);
  EXPECT_EQ(f1.get().substr(0, 3), "ok:");
  EXPECT_EQ(f2.get().substr(0, 3), "ok:");
  // A peak of one in flight means the second login sent its request only after the first had
  // finished.
  EXPECT_EQ(t.MaxInFlight(), 1);
  EXPECT_EQ(calls_.size(), 2u);
}

// The server list: a reply of IV ‖ list under the first 16 bytes of user.token.
class ServerList : public Account {
 protected:
  void SetUp() override {
    // Logs in first so that user.token exists; its first 16 bytes are the key the service seals
    // the list under.
    Account::SetUp();
    FakeTransport t([](const tlsconn::HttpRequest&) { return answer(200, okReply(kReply)); });
    ASSERT_EQ(login(t, R"({"u":"a","p":"b","r":"1"})").substr(0, 3), "ok:");
    ASSERT_TRUE(service::ReadUserToken(token_));
  }
  std::string sealList(const std::string& list, std::string pass = "") {
    if (pass.empty()) pass = token_.substr(0, 16);
    // Mode 1 seals under the given 16-byte pass, then the result is deflated, the form the service
    // sends.
    auto c = util::EncryptAny(util::AsBytes(pass), util::AsBytes(list), 1);
    return deflateText(std::string(c.begin(), c.end()));
  }
  std::string load(FakeTransport& t) { return run(service::LoadServerlist("20.0.88", deps(t))); }
  std::string token_;
};

const std::string kList =
    R"([{"id":"7","name":"Tokyo","url":"https://s7.example:8443","host":"","cdn":"2"},)"
    R"({"id":"8","name":"Edge","url":"wss://e.example","host":"cdn.example","cdn":"1"}])";

TEST_F(ServerList, FromTheServiceThenFromTheCache) {
  FakeTransport t([&](const tlsconn::HttpRequest& req) {
    EXPECT_EQ(req.Url, service::ApiBaseUrl() + "cdn.php?v=20.0.88");
    // The whole user.token is sent as the request body.
    EXPECT_EQ(req.Body, token_);
    return answer(200, sealList(kList));
  });
  EXPECT_EQ(load(t), kList);
  EXPECT_EQ(modeOf(dir_.file("server.cache")), 0600u);
  // A loaded list is written to server.cache, owner-only, and reads back unchanged.
  EXPECT_EQ(service::loadServerCache(), kList);

  // Failures before decryption, and a reply that is no list, fall back to
  // the cache and leave it as it was.
  std::string cache = fileText(dir_.file("server.cache"));
  // A transport error, a non-200 status, a list sealed under another key, a list that decrypts to
  // an object, and a reply too short to hold a list.
  std::vector<std::function<std::pair<std::error_code, tlsconn::HttpResponse>()>> bad = {
      [] {
        return std::pair{std::error_code(core::Errc::timeout), tlsconn::HttpResponse{}};
      },
      [] { return answer(502, "bad gateway"); },
      [&] { return answer(200, sealList(kList, "0123456789abcdef")); },  // another key
      [&] { return answer(200, sealList(R"({"id":"1"})")); },
      [&] { return answer(200, deflateText("short")); },
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    FakeTransport b([&](const tlsconn::HttpRequest&) { return bad[i](); });
    EXPECT_EQ(load(b), kList) << i;
    // Each failure returns the cached list and leaves the cache file byte for byte as it was.
    EXPECT_EQ(fileText(dir_.file("server.cache")), cache) << i;
  }
  auto entries = service::ParseServerList(kList);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  const auto& e = (*entries)[1];
  EXPECT_EQ(e.Id + "|" + e.Name + "|" + e.Url + "|" + e.Host + "|" + e.Cdn,
            "8|Edge|wss://e.example|cdn.example|1");

  // Without user.token the cache answers; with neither, nothing.
  ::unlink(dir_.file("user.token").c_str());
  FakeTransport unused([](const tlsconn::HttpRequest&) { return answer(200, ""); });
  EXPECT_EQ(load(unused), kList);
  EXPECT_TRUE(unused.Requests().empty());
  ::unlink(dir_.file("server.cache").c_str());
  // With neither the token nor the cache the result is empty text.
  EXPECT_EQ(load(unused), "");
}

TEST_F(ServerList, ShortCacheFilesReadAsMissing) {
  std::string pass = "0123456789abcdef";
  auto sealed = util::EncryptAny(util::AsBytes(pass), util::AsBytes(std::string_view("[]")), 1);
  // 16 bytes of pass, 16 of IV and 2 of ciphertext for "[]"; every length tried below stops short
  // of the 32 bytes of pass and IV.
  std::string good = pass + std::string(sealed.begin(), sealed.end());  // 34 bytes
  for (std::size_t n : {0, 16, 20, 21, 25, 31}) {
    util::WriteFileAtomic(dir_.file("server.cache"), good.substr(0, n));
    EXPECT_EQ(service::loadServerCache(), "") << n;
  }
  util::WriteFileAtomic(dir_.file("server.cache"), good);
  EXPECT_EQ(service::loadServerCache(), "[]");
}

// The port comes from the URL when present, otherwise from the scheme: 443 for https and wss, 80
// for http; brackets around an IPv6 host are removed.
TEST(ServerUrl, SchemeDefaultPorts) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
  } cases[] = {
      {"https://a.example", "a.example", "443"},
      {"wss://a.example/x", "a.example", "443"},
      {"http://a.example", "a.example", "80"},
      {"a.example:8443", "a.example", "8443"},
      {"https://[2001:db8::1]:9", "2001:db8::1", "9"},
      {"https://[2001:db8::1]", "2001:db8::1", "443"},
  };
  for (const auto& c : cases) {
    std::string h, p;
    ASSERT_TRUE(service::ServerHostPort(c.url, h, p)) << c.url;
    EXPECT_EQ(h, c.host);
    EXPECT_EQ(p, c.port);
  }
  std::string h, p;
  // An empty host or a non-numeric port is rejected.
  EXPECT_FALSE(service::ServerHostPort("https://", h, p));
  EXPECT_FALSE(service::ServerHostPort("https://a:b", h, p));
}

}  // namespace

namespace {

// Connection times: edges for kinds 1 and 3, a direct dial for 2, 7 and 8;
// time-outs are tried again, other errors end the measurement.
TEST(Latency, ByKindWithRetriesOnTimeOutsOnly) {
  struct Probe {
    std::vector<std::string> seen;
    // Each attempt consumes one entry; once the script runs out every further attempt succeeds.
    std::vector<std::error_code> script;  // one per attempt; empty = success
    std::size_t next = 0;
    tlsconn::ConnResult result() {
      auto ec = next < script.size() ? script[next++] : std::error_code();
      if (ec) return {ec, nullptr};
      // Success yields a connection on an unconnected socket; only the fact of success is
      // measured.
      return {{}, core::TcpConn::Make(asio::ip::tcp::socket(core::Runtime::Get().Executor()))};
    }
  };
  auto probe = std::make_shared<Probe>();
  tlsconn::MethodsConfig cfg;
  auto edge = [probe](std::string port, int n) -> asio::awaitable<tlsconn::ConnResult> {
    probe->seen.push_back("edge:" + port + "/" + std::to_string(n));
    co_return probe->result();
  };
  // Both edges are the same function, which records the port and the count it was called with.
  cfg.Edges = {edge, edge};
  tlsconn::Methods methods(cfg);
  service::ProbeDeps deps;
  deps.methods = &methods;
  deps.dial = [probe](core::ContextPtr, std::string addr,
                      std::chrono::steady_clock::duration) -> asio::awaitable<tlsconn::ConnResult> {
    probe->seen.push_back("dial:" + addr);
    co_return probe->result();
  };
  // The cases show edge kinds retry any error and direct kinds only time-outs, three attempts at
  // most either way; kind 5 is not probed at all.
  const auto timeout = std::error_code(core::Errc::timeout);
  const auto refused = std::make_error_code(std::errc::connection_refused);
  struct Case {
    service::ServerEntry server;
    std::vector<std::error_code> script;
    bool measured;
    std::vector<std::string> seen;
  } cases[] = {
      {{"1", "a", "https://e.example", "", "1"}, {}, true, {"edge:443/1"}},
      {{"3", "a", "https://e.example:8443", "", "3"},
       {refused, refused},
       true,
       {"edge:8443/1", "edge:8443/1", "edge:8443/1"}},
      {{"1", "a", "https://e.example", "", "1"},
       {refused, refused, refused},
       false,
       {"edge:443/1", "edge:443/1", "edge:443/1"}},
      {{"2", "a", "https://[2001:db8::1]", "", "2"},
       {timeout, timeout},
       true,
       {"dial:[2001:db8::1]:443", "dial:[2001:db8::1]:443", "dial:[2001:db8::1]:443"}},
      {{"7", "a", "https://d.example:9", "", "7"}, {refused}, false, {"dial:d.example:9"}},
      {{"8", "a", "http://d.example", "", "8"},
       {timeout, timeout, timeout},
       false,
       {"dial:d.example:80", "dial:d.example:80", "dial:d.example:80"}},
      {{"5", "a", "https://d.example", "", "5"}, {}, false, {}},
  };
  for (const auto& c : cases) {
    // The probe is shared by every case, so its record and script are reset each time.
    probe->seen.clear();
    probe->script = c.script;
    probe->next = 0;
    auto ms = run(service::GetLatency(c.server, deps));
    EXPECT_EQ(ms >= 0, c.measured) << c.server.Url << " kind " << c.server.Cdn;
    if (!c.measured) {
      // A server that was not measured reads as -1.
      EXPECT_EQ(ms, -1);
    }
    EXPECT_EQ(probe->seen, c.seen) << c.server.Url;
  }
}

}  // namespace
