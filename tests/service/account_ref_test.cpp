// The reference service's account endpoints, spoken to with the client's own
// encodings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../../tools/refservice/accounts.h"
#include "common/test_dir.h"
#include "service/account_codec.h"
#include "util/crypto.h"
#include "util/json_file.h"

namespace {

// Each test gets its own directory holding accounts.json, and an Accounts instance built on that
// directory.
class RefAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three accounts differ in one way each: alice is complete with one server, bob has an
    // expiry of "1" as a string plus his own message, and eve is marked refused with no servers.
    write(R"([{"user":"alice","password":"pw","id":"1001","expire":1900000000,"username":"Alice",
               "servers":[{"id":"1","name":"A","url":"https://a.example","host":"","cdn":"1"}]},
              {"user":"bob","password":"pw","id":"1002","expire":"1","message":"账号已过期"},
              {"user":"eve","password":"pw","id":"1003","refused":true,"servers":[]}])");
  }
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next call reads it.
  void write(const std::string& accounts) { std::ofstream(dir_.file("accounts.json")) << accounts; }
  static std::string loginBody(const std::string& u, const std::string& p) {
    return service::SealWithDigest(
        util::Json{{"u", u}, {"p", p}, {"r", "1"}, {"t", ""}, {"_", "1"}}.dump());
  }
  // Logs alice in: the reply object's text.
  std::string loginAlice() {
    auto reply = acc_.Login(loginBody("alice", "pw"));
    EXPECT_EQ(reply.rfind("登陆成功", 0), 0u) << reply;
    // The success prefix is four CJK characters of three UTF-8 bytes each, so the deflated reply
    // starts at byte 12; a failed inflate becomes empty text, which the caller's parse then
    // rejects.
    return service::gzdeflate(std::string_view(reply).substr(12)).value_or("");
  }

  TestDir dir_;
  refservice::Accounts acc_{dir_.path()};
};

TEST_F(RefAccounts, LoginIssuesATokenTheServerListAndProbeAccept) {
  std::map<std::string, std::string> reply;
  auto json = loginAlice();
  ASSERT_TRUE(service::ParseTextObject(json, reply)) << json;
  EXPECT_EQ(reply["id"], "1001");
  EXPECT_EQ(reply["vip_dead_time"], "1900000000");
  EXPECT_EQ(reply["username"], "Alice");
  EXPECT_EQ(reply["ss"],
            R"([{"id":"1","name":"A","url":"https://a.example","host":"","cdn":"1"}])");
  // A token is valid only for the id it was issued to and only in full: the same token under 1002,
  // or with its first character cut, fails.
  EXPECT_TRUE(acc_.TokenValid("1001", reply["token"]));
  EXPECT_FALSE(acc_.TokenValid("1002", reply["token"]));
  EXPECT_FALSE(acc_.TokenValid("1001", reply["token"].substr(1)));
  struct stat st {};
  ::stat(dir_.file("tokens.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // cdn.php: the list under the first 16 bytes of user.token.
  std::string userToken = service::SealWithDigest(json);
  auto sealed = service::gzdeflate(acc_.ServerList(userToken));
  ASSERT_TRUE(sealed);
  // The list is sealed under the first 16 bytes of the client's token; EncryptAny with 0 undoes
  // that, as the client does.
  auto list = util::EncryptAny(util::AsBytes(std::string_view(userToken).substr(0, 16)),
                               util::AsBytes(*sealed), 0);
  EXPECT_EQ(std::string(list.begin(), list.end()), reply["ss"]);

  EXPECT_EQ(acc_.ServerLogin("id=1001&token=" + reply["token"]), "ok");
  // Parameters may come in either order, and the id may be percent-escaped.
  EXPECT_EQ(acc_.ServerLogin("token=" + reply["token"] + "&id=%31%30%30%31"), "ok");
  // Each of these lacks a token, has a broken escape, has no fields at all, or carries a token
  // with one extra character.
  for (std::string q : std::vector<std::string>{"id=1001", "id=1001&token=%", "id=1001&token=%4",
                                                "id=1001&token=%zz", "",
                                                "&&&=", "id=1001&token=" + reply["token"] + "x"}) {
    EXPECT_NE(acc_.ServerLogin(q), "ok") << q;
  }

  // A refused account logs in and gets its list; its servers refuse it.
  auto eve = acc_.Login(loginBody("eve", "pw"));
  std::map<std::string, std::string> eveReply;
  ASSERT_TRUE(service::ParseTextObject(
      service::gzdeflate(std::string_view(eve).substr(12)).value_or(""), eveReply));
  // A refused account gets a token at login, but that token never validates, so its servers refuse
  // it while its list is still served.
  EXPECT_FALSE(acc_.TokenValid("1003", eveReply["token"]));
  EXPECT_EQ(acc_.ServerLogin("id=1003&token=" + eveReply["token"]), "账号或令牌无效");
  auto eveList = service::gzdeflate(
      acc_.ServerList(service::SealWithDigest(service::DumpTextObject(eveReply))));
  EXPECT_TRUE(eveList);

  // The account file is read again: a removed account's tokens stop working.
  write("[]");
  EXPECT_FALSE(acc_.TokenValid("1001", reply["token"]));
  EXPECT_NE(acc_.ServerLogin("id=1001&token=" + reply["token"]), "ok");
  EXPECT_EQ(acc_.ServerList(userToken), "登录已失效,请重新登录");
}

TEST_F(RefAccounts, BadRequestsGetMessages) {
  std::string good = loginBody("alice", "pw");
  std::string tampered = good;
  // Flipping the lowest bit of the last byte leaves the length intact but breaks the digest check.
  tampered.back() ^= 1;
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"", "请求数据错误"},
      {std::string(31, 'x'), "请求数据错误"},
      {tampered, "请求数据错误"},
      {service::SealWithDigest("[1,2]"), "请求数据错误"},
      {service::SealWithDigest("not json"), "请求数据错误"},
      {loginBody("alice", "PW"), "用户名或密码错误"},
      {loginBody("nobody", "pw"), "用户名或密码错误"},
      {loginBody("", ""), "用户名或密码错误"},
      {loginBody("bob", "pw"), "账号已过期"},
  };
  // Bodies are binary, so failures are labelled by their size.
  for (const auto& c : cases) EXPECT_EQ(acc_.Login(c.body), c.want) << c.body.size();
  EXPECT_EQ(acc_.ServerList(""), "请求数据错误");
  EXPECT_EQ(acc_.ServerList(service::SealWithDigest(R"({"id":"1001","token":"forged"})")),
            "登录已失效,请重新登录");

  // A damaged account file means no accounts, never a crash.
  for (const char* text :
       {"", "{", R"({"user":"alice"})", R"([1,"x",{"user":7,"servers":"no"}])"}) {
    write(text);
    EXPECT_EQ(acc_.Login(good), "用户名或密码错误") << text;
  }
  std::ofstream(dir_.file("tokens.json")) << "{broken";
  EXPECT_FALSE(acc_.TokenValid("1001", "x"));
}

}  // namespace
