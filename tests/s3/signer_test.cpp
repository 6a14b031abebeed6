// The SigV4 signer against the examples AWS publishes for S3, and the
// encodings it is built on.
#include "s3/signer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qv::s3 {
namespace {

TEST(SigV4, SignsThePublishedS3Examples) {
  const SecretString secret("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  const std::string host = "examplebucket.s3.amazonaws.com";
  const std::string date = "20130524T000000Z";
  const std::string put_hash = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
  struct Case {
    std::string name;
    std::string method;
    std::string uri;
    QueryParams query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string payload_hash;
    std::string signed_headers;
    std::string signature;
  };
  const std::vector<Case> cases{
      {"GET object with a range",
       "GET",
       "/test.txt",
       {},
       {{"Host", host}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", std::string(kEmptyPayloadHash)},
        {"x-amz-date", date}},
       std::string(kEmptyPayloadHash),
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object with a storage class",
       "PUT",
       "/" + aws_uri_encode("test$file.text", true),
       {},
       {{"Host", host}, {"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-date", date},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"}, {"x-amz-content-sha256", put_hash}},
       put_hash,
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle (a parameter without value)",
       "GET",
       "/",
       {{"lifecycle", ""}},
       {{"Host", host}, {"x-amz-date", date}, {"x-amz-content-sha256", std::string(kEmptyPayloadHash)}},
       std::string(kEmptyPayloadHash),
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket listing (parameters sorted)",
       "GET",
       "/",
       {{"prefix", "J"}, {"max-keys", "2"}},
       {{"Host", host}, {"x-amz-date", date}, {"x-amz-content-sha256", std::string(kEmptyPayloadHash)}},
       std::string(kEmptyPayloadHash),
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    const std::string query = canonical_query(c.query);
    const SigV4Request request{c.method, c.uri, query, c.headers, c.payload_hash};
    const std::string authorization =
        sigv4_authorization(request, SigV4Credentials{"AKIAIOSFODNN7EXAMPLE", secret, "us-east-1", "s3", date});
    EXPECT_EQ(authorization, "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                             "SignedHeaders=" +
                                 c.signed_headers + ",Signature=" + c.signature)
        << c.name;
  }
}

TEST(SigV4, CanonicalRequestFoldsHeaderValuesAndJoinsRepeats) {
  const SigV4Request request{"GET",
                             "/a%20b",
                             "",
                             {{"X-Amz-Meta-B", "  um   dois  "}, {"host", "h"}, {"x-amz-meta-b", "tres"}},
                             kEmptyPayloadHash};
  EXPECT_EQ(canonical_request(request),
            "GET\n/a%20b\n\nhost:h\nx-amz-meta-b:um dois,tres\n\nhost;x-amz-meta-b\n" + std::string(kEmptyPayloadHash));
}

TEST(SigV4, UriEncodingKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string text;
    bool keep_slash;
    std::string encoded;
  };
  const std::vector<Case> cases{
      {"fotos/a b+c.jpg", true, "fotos/a%20b%2Bc.jpg"},
      {"fotos/a b+c.jpg", false, "fotos%2Fa%20b%2Bc.jpg"},
      {"a/../b", true, "a/../b"},
      {"ç~*'()!", true, "%C3%A7~%2A%27%28%29%21"},
      {"?#%&=", true, "%3F%23%25%26%3D"},
      {std::string("\x00\xff", 2), true, "%00%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(aws_uri_encode(c.text, c.keep_slash), c.encoded) << c.text;
}

TEST(SigV4, QueryIsEncodedAndSortedByNameThenValue) {
  EXPECT_EQ(canonical_query({{"prefix", "fotos/ç"}, {"list-type", "2"}, {"delimiter", "/"}, {"b", "2"}, {"b", "1"}}),
            "b=1&b=2&delimiter=%2F&list-type=2&prefix=fotos%2F%C3%A7");
  EXPECT_EQ(canonical_query({}), "");
}

TEST(SigV4, DateIsUtcBasicFormat) {
  using namespace std::chrono;
  EXPECT_EQ(amz_date(system_clock::time_point(seconds(1369353600))), "20130524T000000Z");
  EXPECT_EQ(amz_date(system_clock::time_point(seconds(1714564800) + milliseconds(999))), "20240501T120000Z");
}

}  // namespace
}  // namespace qv::s3
