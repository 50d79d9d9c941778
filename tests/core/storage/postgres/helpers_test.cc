// The database backend's pure helpers: row keys, quoted names, connection texts without secrets.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstring>
#include <map>
#include <string>

#include "storage/postgres/conninfo.h"
#include "storage/postgres/postgres_backend.h"
#include "storage/record/digest.h"

namespace velk::pg {
namespace {

TEST(RowKeyTest, ShortIdentifiersAreTheirOwnKey) {
  const std::string nul("a\0b", 3), longest(256, 'x'), longer(257, 'x');
  EXPECT_EQ(*row_key("mcp:fs"), "mcp:fs");
  EXPECT_EQ(*row_key(nul), nul);
  EXPECT_EQ(*row_key(""), "");
  EXPECT_EQ(*row_key(longest), longest);
  const auto digest = *sha256_of(longer);
  EXPECT_EQ(*row_key(longer), "\xff" + std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

TEST(QuoteIdentifierTest, DoublesQuotes) {
  EXPECT_EQ(quote_identifier("velk_trust"), "\"velk_trust\"");
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_identifier("Robert'); DROP TABLE x;--"), "\"Robert'); DROP TABLE x;--\"");
  EXPECT_EQ(quote_identifier(""), "\"\"");
}

// What libpq reads in a text: keyword to value, for the keywords it has values for.
auto read_by_libpq(const std::string& text) -> std::map<std::string, std::string> {
  std::map<std::string, std::string> out;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), nullptr);
  if (options == nullptr) return out;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out[o->keyword] = o->val;
  }
  PQconninfoFree(options);
  return out;
}

TEST(ConninfoTest, SecretsMaskedWhereTheyStand) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://scorer:s3cret@db/trust", "postgresql://scorer:***@db/trust"},
      {"postgres://scorer@db:5433/trust", "postgres://scorer@db:5433/trust"},
      {"postgresql://db/trust?password=s3cret&sslmode=require", "postgresql://db/trust?password=***&sslmode=require"},
      {"postgresql://u:p%2Fw%25@db/t?sslpassword=k3y", "postgresql://u:***@db/t?sslpassword=***"},
      {"postgresql://u:pw@db1:5432,db2:5433/t?target_session_attrs=read-write",
       "postgresql://u:***@db1:5432,db2:5433/t?target_session_attrs=read-write"},
      {"host=db password=s3cret dbname=trust", "host=db password=*** dbname=trust"},
      {"host=db password = 's3 cr\\'et' dbname=trust", "host=db password = *** dbname=trust"},
      {"host=db sslpassword=k3y sslkey=/k", "host=db sslpassword=*** sslkey=/k"},
      {"host=/run/postgresql dbname=trust", "host=/run/postgresql dbname=trust"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(without_secrets(text), shown) << text;
}

TEST(ConninfoTest, SecretsAreWhatLibpqReads) {
  EXPECT_EQ(secrets_of("postgresql://u:p%2Fw@db/t?sslpassword=k3y"), (std::vector<std::string>{"p/w", "k3y"}));
  EXPECT_EQ(secrets_of("host=db password='a b'"), std::vector<std::string>{"a b"});
  EXPECT_TRUE(secrets_of("host=db").empty());
  EXPECT_TRUE(secrets_of("host='unclosed").empty());
}

TEST(ConninfoTest, NoSecretShownWhateverTheForm) {
  // Texts where a secret stands elsewhere too, or that masking in place cannot read: shown as
  // libpq reads them, every value but the secrets' kept.
  const char* cases[] = {
      "postgresql://s3cret:s3cret@db/t",
      "host=s3cret password=s3cret",
      "postgresql://u:a@b@db/t",
  };
  for (const std::string text : cases) {
    const std::string shown = without_secrets(text);
    for (const auto& secret : secrets_of(text)) EXPECT_EQ(shown.find(":" + secret + "@"), std::string::npos) << shown;
    auto read = read_by_libpq(text), seen = read_by_libpq(shown);
    for (const char* secret : kSecretKeywords) {
      if (read.count(secret) != 0) {
        EXPECT_EQ(seen[secret], "***") << shown;
      }
      read.erase(secret);
      seen.erase(secret);
    }
    EXPECT_EQ(seen, read) << shown;
  }
  EXPECT_EQ(without_secrets("host='unclosed password=x"), "(a connection text libpq cannot read)");
}

TEST(ConninfoTest, PasswordWithAnUnencodedSlash) {
  // libpq would read host "scorer", port "s3c" and database "ret@db/trust": shown as meant.
  EXPECT_TRUE(has_stray_at("postgresql://scorer:s3c/ret@db/trust"));
  EXPECT_EQ(without_secrets("postgresql://scorer:s3c/ret@db/trust"), "postgresql://scorer:***@db/trust");
  EXPECT_EQ(without_secrets("postgres://scorer:a/b/c@db/t?sslmode=require"), "postgres://scorer:***@db/t?sslmode=require");
  EXPECT_FALSE(has_stray_at("postgresql://scorer:s3c%2Fret@db/trust"));
  EXPECT_FALSE(has_stray_at("postgresql://db/trust?user=me@example"));
  EXPECT_FALSE(has_stray_at("host=db dbname=a@b"));
}

}  // namespace
}  // namespace velk::pg
