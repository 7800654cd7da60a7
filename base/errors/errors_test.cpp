#include "base/errors/errors.h"

#include <gtest/gtest.h>

namespace nuvrel::base {
namespace {

struct RetryRole : virtual ErrorPayload {
  virtual int Attempts() const = 0;
};
struct OverflowRole : virtual ErrorPayload {};
// One payload that plays two roles, as a provider error may.
struct BusyError : RetryRole, OverflowRole {
  int Attempts() const override { return 3; }
};
struct Unrelated : ErrorPayload {};

const Error kSentinel = Error::New("pkg: sentinel");

TEST(ErrorTest, NilAndText) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(nil.Message(), "");
  Error e = Error::New("pkg: broken");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Message(), "pkg: broken");
}

TEST(ErrorTest, IsComparesIdentityThroughWraps) {
  Error same_text = Error::New("pkg: sentinel");
  Error wrapped = Error::Wrap("outer: pkg: sentinel", {kSentinel});
  Error twice = Error::Wrap("top: outer", {wrapped});
  Error joined = Join({Error::New("a"), twice});

  EXPECT_TRUE(Is(kSentinel, kSentinel));
  EXPECT_TRUE(Is(twice, kSentinel));
  EXPECT_TRUE(Is(joined, kSentinel));
  EXPECT_FALSE(Is(same_text, kSentinel)) << "equal text is not identity";
  EXPECT_FALSE(Is(Error(), kSentinel));
  EXPECT_TRUE(Is(Error(), Error()));
  Error copy = twice;
  EXPECT_TRUE(copy.SameAs(twice));
}

TEST(ErrorTest, AsFindsRolesThroughWraps) {
  Error busy = Error::WithPayload("model: busy", BusyError{});
  Error wrapped = Error::Wrap("run: model: busy", {Error::New("other"), busy});

  const RetryRole* retry = As<RetryRole>(wrapped);
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->Attempts(), 3);
  EXPECT_NE(As<OverflowRole>(wrapped), nullptr);
  EXPECT_EQ(As<Unrelated>(wrapped), nullptr);
  EXPECT_EQ(As<RetryRole>(Error()), nullptr);
}

TEST(ErrorTest, JoinDropsNilsAndJoinsLines) {
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));
  Error j = Join({Error::New("a"), Error(), Error::New("b")});
  EXPECT_EQ(j.Message(), "a\nb");
  EXPECT_EQ(j.Causes().size(), 2u);
}

TEST(ErrorTest, WrapSkipsNilCauses) {
  Error e = Error::Wrap("x", {Error(), kSentinel});
  ASSERT_EQ(e.Causes().size(), 1u);
  EXPECT_TRUE(e.Causes()[0].SameAs(kSentinel));
}

TEST(ErrorTest, MaskSecretsHidesEverySecretAndKeepsRoles) {
  const Error cause = Error::WithPayload("http status 401: bad key sk-123456 (sk-123456)",
                                         BusyError{}, {kSentinel});
  const Error err = Error::Wrap("model: sk-123456 refused", {cause});
  const Error masked = MaskSecrets(err, {"sk-123456", "", "ab"});
  EXPECT_EQ(masked.Message(), "model: *** refused");
  ASSERT_EQ(masked.Causes().size(), 1u);
  EXPECT_EQ(masked.Causes()[0].Message(), "http status 401: bad key *** (***)");
  EXPECT_TRUE(Is(masked, kSentinel));
  ASSERT_NE(As<RetryRole>(masked), nullptr);
  EXPECT_EQ(As<RetryRole>(masked)->Attempts(), 3);

  // Nothing to hide (or only secrets too short to mask): the same value.
  EXPECT_TRUE(MaskSecrets(err, {"other-secret"}).SameAs(err));
  EXPECT_TRUE(MaskSecrets(err, {"sk-"}).SameAs(err));
  EXPECT_TRUE(MaskSecrets(kSentinel, {"sentinel"}).Message() == "pkg: ***");
  EXPECT_FALSE(MaskSecrets(Error(), {"sk-123456"}));
}

TEST(ErrorTest, MaskSecretsHidesTheWaysABodyQuotesASecret) {
  const std::string key = "sk-x/ab\"c-5ecret";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"JSON-escaped", R"(body={"message":"bad key sk-x\/ab\"c-5ecret"})",
       R"(body={"message":"bad key ***"})"},
      {"escaped as \\u codes", R"(key sk-x\u002fab\u0022c-5ecret.)", "key ***."},
      {"broken by an escaped line break", R"(key sk-x\/ab\"c-\n5ecret end)", "key *** end"},
      {"broken by a line break", "key sk-x/ab\"c\r\n-5ecret\nend", "key ***\nend"},
      {"twice in a row", "sk-x/ab\"c-5ecretsk-x\\/ab\\\"c-5ecret", "******"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskSecrets(Error::New(c.text), {key}).Message(), c.want);
  }
  // A line break before the secret or after it stays.
  EXPECT_EQ(MaskSecrets(Error::New("a\nsk-x/ab\"c-5ecret\nb"), {key}).Message(), "a\n***\nb");
  // Look-alikes are not the secret.
  const Error other = Error::New(R"(sk-x\/ab\"c-5ecreT sk-x\\ab\"c-5ecret sk-x\u002Gab)");
  EXPECT_TRUE(MaskSecrets(other, {key}).SameAs(other));
}

TEST(ErrorTest, MaskSecretsHidesTheOtherSpellingsOfASecret) {
  const std::string key = "sk-proj-ab/cd+ef=s3cret_9~~~??";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"percent-encoded", "GET /v1?key=sk-proj-ab%2Fcd%2Bef%3Ds3cret_9~~~%3F%3F&x=1 refused",
       "GET /v1?key=***&x=1 refused"},
      {"percent-encoded in lower case", "key=sk-proj-ab%2fcd%2bef%3ds3cret_9%7e~~??.", "key=***."},
      {"every byte percent-encoded", "%73%6B%2D%70%72%6F%6A-ab/cd+ef=s3cret_9~~~??", "***"},
      {"decimal HTML entities",
       "<p>&#115;&#107;&#45;&#112;&#114;&#111;&#106;&#45;ab/cd+ef=s3cret_9~~~?"
       "?</p>",
       "<p>***</p>"},
      {"hexadecimal HTML entities",
       "&#x73;&#x6B;&#x2D;&#x70;&#x72;&#x6F;&#x6A;&#x2D;&#x61;&#x62;&#x2F;&#x63;&#x64;&#x2B;&#x65;"
       "&#x66;&#x3D;&#x73;&#x33;&#x63;&#x72;&#x65;&#x74;&#x5F;&#x39;&#x7E;&#x7E;&#x7E;&#x3F;&#x3F;",
       "***"},
      {"named HTML entities", "sk-proj-ab&sol;cd&plus;ef&equals;s3cret&lowbar;9~~~&quest;&#063",
       "***"},
      {"split by spaces", "key: s k - p r o j - a b / c d + e f = s 3 c r e t _ 9 ~ ~ ~ ? ? end",
       "key: *** end"},
      {"split by tabs and lines", "sk-proj-ab/cd\t+ef=s3c\nret_9~~~??", "***"},
      {"base64", "auth c2stcHJvai1hYi9jZCtlZj1zM2NyZXRfOX5+fj8/ refused", "auth *** refused"},
      {"URL-safe base64 without padding", "c2stcHJvai1hYi9jZCtlZj1zM2NyZXRfOX5-fj8_", "***"},
      {"base64 one byte into a group, padded",
       "Authorization: Basic QmVhcmVyIHNrLXByb2otYWIvY2QrZWY9czNjcmV0Xzl+fn4/Pw==",
       "Authorization: Basic QmVhcmVyI***"},
      {"base64 two bytes into a group", "eDpzay1wcm9qLWFiL2NkK2VmPXMzY3JldF85fn5+Pz8=", "eD***"},
      {"base64 followed by more data",
       "c2stcHJvai1hYi9jZCtlZj1zM2NyZXRfOX5+fj8/IXRhaWw=", "***IXRhaWw="},
      {"URL-safe base64 between other data",
       "dXNlcjpzay1wcm9qLWFiL2NkK2VmPXMzY3JldF85fn5-Pz9AaG9zdA==", "dXNlcj***AaG9zdA=="},
      {"base64 wrapped across lines", "YWJzay1wcm9qLWFiL2NkK2V\r\nmPXMzY3JldF85fn5+Pz9j", "YW***j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskSecrets(Error::New(c.text), {key}).Message(), c.want);
  }
  // Look-alikes are not the secret: a malformed escape, another byte's
  // entity, another key's base64 (its last byte differs), spaced-out words.
  for (const std::string text :
       {"sk-proj-ab%2Gcd+ef=s3cret_9~~~??", "&#116;k-proj-ab/cd+ef=s3cret_9~~~??",
        "c2stcHJvai1hYi9jZCtlZj1zM2NyZXRfOX5+fj8h", "s k - p r o j - a b / c d"}) {
    const Error other = Error::New(text);
    EXPECT_TRUE(MaskSecrets(other, {key}).SameAs(other)) << text;
  }
  // The base64 of a secret of four bytes would be too short to tell.
  EXPECT_EQ(MaskSecrets(Error::New("c2stMQ== sk-1"), {"sk-1"}).Message(), "c2stMQ== ***");
}

TEST(ErrorTest, MaskSecretsHidesAShortKeyOnlyAsAWholeToken) {
  struct Case {
    const char* name;
    std::string key;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"inside other words", "test", "model m-latest is not available; contest none",
       "model m-latest is not available; contest none"},
      {"a placeholder key in ordinary text", "EMPTY", "EMPTY_DIR is EMPTYish, not xEMPTY",
       "EMPTY_DIR is EMPTYish, not xEMPTY"},
      {"in a host name or a version", "test", "test.example.com v1.test test-1 a_test",
       "test.example.com v1.test test-1 a_test"},
      {"as a bearer token", "test", "Authorization: Bearer test", "Authorization: Bearer ***"},
      {"as a query value", "test", "GET /v1?key=test&x=1", "GET /v1?key=***&x=1"},
      {"quoted", "test", R"({"key":"test"} 'test')", R"({"key":"***"} '***')"},
      {"JSON-escaped quotes", "test", R"("{"key":"test"}")", R"("{"key":"***"}")"},
      {"at the end of a sentence", "test", "bad key test. Use another.", "bad key ***. Use another."},
      {"after an escaped line break", "test", R"(bad key:
test)", R"(bad key:
***)"},
      {"percent-encoded, between encoded quotes", "test", "q=%22%74est%22", "q=%22***%22"},
      {"next to encoded letters", "test", "q=%41test test%41", "q=%41test test%41"},
      {"seven characters", "abc1234", "xabc1234 abc1234y abc1234", "xabc1234 abc1234y ***"},
      {"spaced out", "test", "t e s t", "t e s t"},
      {"eight characters, inside a word as before", "abcd1234", "xabcd1234y", "x***y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskSecretsIn(c.text, {c.key}), c.want);
  }
}

TEST(ResultTest, ErrorOf) {
  Result<int> ok = 3;
  Result<int> bad = std::unexpected(kSentinel);
  Status fine = Ok();
  EXPECT_FALSE(ErrorOf(ok));
  EXPECT_TRUE(ErrorOf(bad).SameAs(kSentinel));
  EXPECT_FALSE(ErrorOf(fine));
}

}  // namespace
}  // namespace nuvrel::base
